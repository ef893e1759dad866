#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small valid file of its kind or one malformed the way real
files go wrong. Run it from anywhere; it replaces the seed files it owns and
leaves other files in the corpus directories alone.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SEPARATOR = b"\n--bmp--\n"   # fuzz_checks.h: bmp_separator
PLACEHOLDER = b"@bmp"        # fuzz_checks.h: bmp_placeholder


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def bmp(width, height, bits=24, pixels=None, offset=54, extra=b"", signature=b"BM", declared=None):
    """A BMP with the given header fields; pixels default to a ramp."""
    if pixels is None:
        count = max(width, 0) * max(height, 0) * (bits // 8)
        pixels = bytes((7 * i) % 251 for i in range(count))
    size = 54 + len(pixels) + len(extra)
    w, h = declared if declared is not None else (width, height)
    header = signature + struct.pack("<IHHI", size, 0, 0, offset)
    header += struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(pixels), 2835, 2835, 0, 0)
    assert len(header) == 54
    return header + pixels + extra


def bmp_seeds():
    seeds = {
        "valid_4x4": bmp(4, 4),
        "valid_4x2": bmp(4, 2),
        "valid_1x4": bmp(1, 4),
        "valid_4x1": bmp(4, 1),
        "valid_1x1": bmp(1, 1),
        "valid_8x8_grey": bmp(8, 8, pixels=bytes(v for i in range(64) for v in [i * 4] * 3)),
        "valid_all_zero": bmp(4, 4, pixels=bytes(48)),
        "offset_past_header": bmp(4, 4, offset=60),
        "offset_huge": bmp(4, 4, offset=0xFFFFFFFF),
        "offset_inside_header": bmp(4, 4, offset=2),
        "padded_rows_3x3": bmp(3, 3, pixels=bytes(36)),
        "wrong_signature": bmp(4, 4, signature=b"MB"),
        "header_only_53_bytes": bmp(4, 4)[:53],
        "truncated_pixels": bmp(4, 4)[:80],
        "extra_byte": bmp(4, 4, extra=b"\x00"),
        "zero_width": bmp(0, 4, pixels=b""),
        "zero_height": bmp(4, 0, pixels=b""),
        "negative_height": bmp(4, 4, declared=(4, -4)),
        "negative_width": bmp(4, 4, declared=(-4, 4)),
        "bits_32": bmp(4, 4, bits=32),
        "bits_16_no_palette": bmp(4, 4, bits=16),
        "bits_8_no_palette": bmp(4, 4, bits=8),
        "bits_8_with_palette": bmp(4, 4, bits=8, extra=bytes(1024)),
        "bits_0": bmp(4, 4, bits=0, pixels=b""),
        "bits_48": bmp(2, 2, bits=48),
        # 3 x 1431655766 wraps to 2 in 32 bits: two pixel bytes would pass.
        "size_wraps_32_bits": bmp(1, 1431655766, pixels=b"\x07\x08", declared=(1, 1431655766)),
        "size_wraps_with_width": bmp(1431655766, 1, pixels=b"\x07\x08", declared=(1431655766, 1)),
        "width_max_int": bmp(1, 1, declared=(0x7FFFFFFF, 1)),
        "too_wide_32769": bmp(32769, 1),
        "widest_32768": bmp(32768, 1),
        "empty": b"",
        "just_signature": b"BM",
        "garbage": bytes((i * 131 + 17) % 256 for i in range(200)),
    }
    for name, data in seeds.items():
        write("bmp", name, data)


def scene_seeds():
    small = bmp(4, 4)
    seeds = {
        "inline_2x3": b"h 2 3 0 0 0 1 1 1 1 1\n1 2 3\n4 5 6\n",
        "inline_reflowed": b"h 2 3 0 0 0 1 1 1 1 1\n1 2 3 4\n5 6\n",
        "inline_crlf_comments": b"# a terrain\r\n  h 3 3 0 0.2 0 1 1 1 1 1\r\n1 2 3\r\n4 5 6\r\n7 8 9\r\n",
        "inline_no_blank_after_tag": b"h2 2 0 0 0 1 1 1 1 1\n1 2\n3 4",
        "inline_exponents": b"h 2 2 -1e0 .5 +2 1E-3 1 1 1 1\n-1.5e2 +3 .25 4e+1\n",
        "inline_all_negative": b"h 2 2 0 0 0 1 1 1 1 1\n-1 -2\n-3 -4\n",
        "inline_flat_zero": b"h 2 2 0 0 0 1 1 1 1 1\n0 0\n0 0\n",
        "inline_16x16": b"h 16 16 0 0 0 1 1 1 1 1\n"
        + b"".join(b" ".join(b"%d" % (2 * ((7 * i + 3 * j) % 11)) for i in range(16)) + b"\n" for j in range(16)),
        "one_by_five": b"h 1 5 0 0 0 1 1 1 1 1\n1 2 3 4 5\n",
        "five_by_one": b"h 5 1 0 0 0 1 1 1 1 1\n1\n2\n3\n4\n5\n",
        "zero_by_zero_then_inline": b"h 0 0\nh 2 2 0 0 0 1 1 1 1 1\n1 2\n3 4\n",
        "second_record_skipped": b"h 2 2 0 0 0 1 1 1 1 1\n1 2\n3 4\nh 2 2 0 0 0 1 1 1 1 1\n5 6\n7 8\n",
        "hello": b"hello\nhills 2 2\n",
        "short_record": b"h 3 3 0 0 0 1 1 1 1 1\n1 2 3\n4 5 6\n",
        "short_line": b"h 2 3 0 0 0 1 1 1 1 1\n1 2 x 3\n4 5 6\n",
        "blank_height_line": b"h 2 2 0 0 0 1 1 1 1 1\n\n1 2 3 4\n",
        "too_many_columns": b"h 1 32769 0 0 0 1 1 1 1 1\n1\n",
        "widest_row_claimed": b"h 1 32768 0 0 0 1 1 1 1 1\n1 2 3\n",
        "count_overflow": b"h 4294967296 1 0 0 0 1 1 1 1 1\n1\n",
        "count_max_both": b"h 4294967295 4294967295 0 0 0 1 1 1 1 1\n1 2\n",
        "float_overflow_height": b"h 1 2 0 0 0 1 1 1 1 1\n1e39 2\n",
        "float_overflow_colour": b"h 1 2 0 0 0 1 1 1 3.5e38 1\n1 2\n",
        "float_underflow": b"h 1 2 0 0 0 1 1 1 1 1\n1e-60 -1e-45\n",
        "huge_colours": b"h 2 2 -3.4e38 0 0 1 3.4e38 1 1 1\n0 1\n2 3e38\n",
        "inf_nan_tokens": b"h 1 3 0 0 0 1 1 1 1 1\ninf nan 3\nh 1 2 0 0 0 1 1 1 1 1\n1 -nan\n",
        "image": b"t " + PLACEHOLDER + b" 0 0 0 1 1 1 1 1\n" + SEPARATOR + small,
        "image_then_inline": b"t " + PLACEHOLDER + b" 0 0 0 1\nh 2 2 0 0 0 1 1 1 1 1\n1 2\n3 4\n"
        + SEPARATOR + bmp(2, 4),
        "image_1x4": b"t" + PLACEHOLDER + b" 0 0 0 1 1 1 1 1\n" + SEPARATOR + bmp(1, 4),
        "image_missing": b"t no/such/image.bmp 0 0 0 1 1 1 1 1\n",
        "image_no_path": b"t\n",
        "image_wrong_signature": b"t " + PLACEHOLDER + b"\n" + SEPARATOR + bmp(4, 4, signature=b"BA"),
        "image_truncated": b"t " + PLACEHOLDER + b"\n" + SEPARATOR + small[:70],
        "image_bits_32": b"t " + PLACEHOLDER + b"\n" + SEPARATOR + bmp(4, 4, bits=32),
        "image_size_wraps": b"t " + PLACEHOLDER + b"\n" + SEPARATOR
        + bmp(1, 1431655766, pixels=b"\x07\x08", declared=(1, 1431655766)),
        "image_too_wide": b"t " + PLACEHOLDER + b"\n" + SEPARATOR + bmp(32769, 1),
        "empty_after_zero_record": b"h 0 3\nt " + PLACEHOLDER + b" 1 1 1 1\n" + SEPARATOR + bmp(4, 2),
        "comments_only": b"# nothing here\n; nor here\n\n   \n",
        "empty": b"",
        "garbage": bytes((i * 197 + 31) % 256 for i in range(300)),
        "garbage_after_tag": b"h" + bytes((i * 89 + 3) % 256 for i in range(120)),
    }
    for name, data in seeds.items():
        write("scene_file", name, data)


def side_byte(side):
    """The byte that fuzz_checks.h's pick_side turns into this grid side."""
    if side < 32:
        return side
    assert side % 2 == 0 and side <= 286, side
    return 128 + (side - 32) // 2


def pick_input(flags, rows, columns, heights, raw_heights=False, view=b"", projection=b"", box=b"",
               clicks=(), raw_clicks=False):
    """Encodes one picker input in the layout decode_pick_input reads."""
    data = struct.pack("<BBBB", flags, side_byte(rows), side_byte(columns), len(heights))
    for h in heights:
        data += struct.pack("<f", h) if raw_heights else struct.pack("<b", h)
    data += view + projection + box
    for x, y in clicks:
        data += struct.pack("<ff", x, y) if raw_clicks else struct.pack("<hh", int(x * 16), int(y * 16))
    return data


def pick_seeds():
    corners = [(512, 300), (0, 0), (1023, 599), (192, 300), (704, 300), (256, 150), (700, 280), (512, 0)]
    pattern = [2 * ((7 * i) % 11) for i in range(11)]
    raw = 0x10
    seeds = {
        "flat_64": pick_input(0, 64, 64, [10], clicks=corners),
        "ramp_16": pick_input(0, 16, 16, pattern, clicks=corners),
        "flat_zero": pick_input(0, 8, 8, [0], clicks=corners),
        "below_zero": pick_input(0, 8, 8, [-5, 3], clicks=corners),
        "one_by_n": pick_input(0, 1, 40, [10], clicks=corners),
        "n_by_one": pick_input(0, 40, 1, [10], clicks=corners),
        "two_by_two": pick_input(0, 2, 2, [10, 20, 30, 40], clicks=corners),
        "empty_grid": pick_input(0, 0, 0, [], clicks=corners),
        "wide_286": pick_input(0, 286, 286, [1, 2, 3], clicks=corners),
        "thin_wide": pick_input(0, 2, 286, [5], clicks=corners),
        "nan_heights": pick_input(raw, 16, 16, [float("nan"), 5.0, 10.0], raw_heights=True, clicks=corners),
        "inf_heights": pick_input(raw, 16, 16, [math.inf, 5.0, -math.inf], raw_heights=True, clicks=corners),
        "huge_heights": pick_input(raw, 16, 16, [3e38, -3e38, 1.0], raw_heights=True, clicks=corners),
        "unit_scale": pick_input(0x20, 32, 32, [3, 1, 4, 1, 5], clicks=corners),
        "stretched_scale": pick_input(0x60, 32, 32, [3, 1, 4, 1, 5], clicks=corners),
        "looking_down": pick_input(1, 64, 64, [10], view=struct.pack("<hhhhhh", 0, 6434, 0, 0, 800, 0),
                                   clicks=corners),
        "grazing": pick_input(1, 64, 64, [10], view=struct.pack("<hhhhhh", 3217, 40, 0, -2000, 60, 0),
                              clicks=corners),
        "inside_below_surface": pick_input(1, 64, 64, [50], view=struct.pack("<hhhhhh", 0, 800, 0, 0, 40, 0),
                                           clicks=corners),
        "far_face": pick_input(1, 16, 16, [10], view=struct.pack("<hhhhhh", 0, 0, 0, 400, 20, 400),
                               clicks=corners),
        "raw_view_nan": pick_input(2, 16, 16, [10], view=struct.pack("<16f", *([float("nan")] * 16)),
                                   clicks=corners),
        "raw_view_zero": pick_input(2, 16, 16, [10], view=struct.pack("<16f", *([0.0] * 16)), clicks=corners),
        "moved_camera_inf": pick_input(3, 16, 16, [10], view=struct.pack("<3f", math.inf, 0.0, 0.0),
                                       clicks=corners),
        "nan_projection": pick_input(4, 16, 16, [10], projection=struct.pack("<2f", float("nan"), 0.0),
                                     clicks=corners),
        "box_larger_than_grid": pick_input(8, 16, 16, [10], box=struct.pack("<6f", -500, 0, -500, 500, 50, 500),
                                           clicks=corners),
        "box_nan": pick_input(8, 16, 16, [10], box=struct.pack("<6f", *([float("nan")] * 6)), clicks=corners),
        "raw_clicks": pick_input(0x80, 16, 16, [10], raw_clicks=True,
                                 clicks=[(math.inf, 0), (float("nan"), 300), (-1e30, 1e30), (512, 300)]),
    }
    for name, data in seeds.items():
        write("pick", name, data)


if __name__ == "__main__":
    bmp_seeds()
    scene_seeds()
    pick_seeds()
