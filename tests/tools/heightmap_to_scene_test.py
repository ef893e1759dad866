#!/usr/bin/python3
"""Tests of tools/heightmap_to_scene.py, run as a user runs it: pictures
written with Pillow in a temporary folder, the tool as a separate process,
its scene file, BMP image, messages and exit status read back."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "heightmap_to_scene.py")

# A 4 x 3 grey picture, rows from the top: its bottom row is the terrain's
# first row (the smallest z), as in a BMP the viewer reads.
PICTURE = [
    [10, 20, 30, 40],
    [50, 60, 70, 80],
    [90, 100, 110, 255],
]
BOTTOM_UP = [90, 100, 110, 255, 50, 60, 70, 80, 10, 20, 30, 40]


def as_float(value):
    """The single-precision float the viewer reads for a number."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def grey_image(mode, rows):
    image = Image.new(mode, (len(rows[0]), len(rows)))
    image.putdata([v for row in rows for v in row])
    return image


def record(scene_text):
    """The record line (first line whose first non-blank character is h or t)
    and the lines after it."""
    lines = scene_text.split("\n")
    for index, line in enumerate(lines):
        stripped = line.lstrip()
        if stripped[:1] in ("h", "t"):
            return stripped, lines[index + 1:]
    raise AssertionError("no record in:\n" + scene_text)


def inline_heights(scene_text):
    """(rows, columns, colours, heights) of the scene's inline record."""
    line, rest = record(scene_text)
    fields = line[1:].split()
    rows, columns = int(fields[0]), int(fields[1])
    heights = [as_float(float(v)) for v in " ".join(rest[:rows]).split()]
    return rows, columns, [float(c) for c in fields[2:10]], heights


class Converter(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def run_tool(self, *arguments):
        return subprocess.run([sys.executable, TOOL] + list(arguments), capture_output=True, text=True,
                              cwd=self.folder.name, timeout=120)

    def convert(self, *arguments):
        result = self.run_tool(*arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_every_kind_of_grey_picture_gives_its_levels_bottom_row_first(self):
        rgb = Image.new("RGB", (4, 3))
        rgb.putdata([(v, v, v) for row in PICTURE for v in row])
        palette = grey_image("L", PICTURE).convert("P")
        with_alpha = grey_image("L", PICTURE).convert("LA")
        cases = [
            ("8-bit grey PNG", "grey.png", grey_image("L", PICTURE)),
            ("8-bit grey PGM", "grey.pgm", grey_image("L", PICTURE)),
            ("palette PNG", "palette.png", palette),
            ("grey with alpha PNG", "alpha.png", with_alpha),
            ("grey RGB PNG", "rgb.png", rgb),
            ("24-bit BMP", "rgb.bmp", rgb),
            ("Pillow's grey BMP (8 bits, palette)", "grey.bmp", grey_image("L", PICTURE)),
        ]
        for name, file_name, image in cases:
            with self.subTest(name):
                image.save(self.path(file_name))
                rows, columns, _, heights = inline_heights(self.convert(file_name, "--scale", "1"))
                self.assertEqual((rows, columns), (3, 4))
                self.assertEqual(heights, BOTTOM_UP)

    def test_sixteen_bit_levels_stay_apart_and_the_highest_goes_to_30(self):
        levels = [[0, 1, 2, 3, 4], [65531, 65532, 65533, 65534, 65535]]
        for name, file_name, mode in [("16-bit grey PNG", "deep.png", "I;16"), ("16-bit PGM", "deep.pgm", "I")]:
            with self.subTest(name):
                grey_image(mode, levels).save(self.path(file_name))
                self.assertEqual(inline_heights(self.convert(file_name, "--scale", "1"))[3],
                                 [as_float(v) for v in levels[1] + levels[0]])
                heights = inline_heights(self.convert(file_name))[3]
                self.assertEqual(max(heights), 30.0)
                self.assertEqual(heights[5], 0.0)
                # Neighbouring levels, as floats in the viewer, all distinct and in order.
                self.assertEqual(heights[:5], sorted(set(heights[:5])))
                self.assertEqual(heights[5:], sorted(set(heights[5:])))

    def test_height_scale_and_colour_options(self):
        grey_image("L", PICTURE).save(self.path("grey.png"))
        _, _, colours, heights = inline_heights(self.convert("grey.png", "--height", "12.5",
                                                             "--low", "0,0.5,1", "--high", "1,0.25,0,0.5"))
        self.assertEqual(max(heights), 12.5)
        self.assertAlmostEqual(heights[0], 90 * 12.5 / 255, places=5)
        self.assertEqual(colours, [0, 0.5, 1, 1, 1, 0.25, 0, 0.5])
        self.assertEqual(inline_heights(self.convert("grey.png", "--scale", "0.5"))[3],
                         [v * 0.5 for v in BOTTOM_UP])
        # The defaults: the shipped terrain's deep green and ochre.
        self.assertEqual(inline_heights(self.convert("grey.png"))[2], [0.08, 0.3, 0.14, 1, 0.8, 0.58, 0.28, 1])

    def test_a_scale_that_lifts_the_terrain_above_the_start_camera_is_noted(self):
        grey_image("L", PICTURE).save(self.path("grey.png"))
        result = self.run_tool("grey.png", "--scale", "1")
        self.assertEqual(result.returncode, 0)
        self.assertIn("above the start camera", result.stderr)
        self.assertEqual(self.run_tool("grey.png").stderr, "")

    def test_bmp_output_is_what_the_viewer_reads(self):
        grey_image("L", PICTURE).save(self.path("grey.png"))
        os.mkdir(self.path("data"))
        scene = self.convert("grey.png", "--scale", "1", "--bmp", "data/hills.bmp")
        line, _ = record(scene)
        self.assertEqual(line.split()[:2], ["t", "data/hills.bmp"])
        with open(self.path("data/hills.bmp"), "rb") as image:
            data = image.read()
        # 54 header bytes, then exactly width x height x 3 pixel bytes.
        self.assertEqual(len(data), 54 + 4 * 3 * 3)
        self.assertEqual(data[:2], b"BM")
        offset, header_size, width, height, planes, bits = struct.unpack_from("<IIiiHH", data, 10)
        self.assertEqual((offset, header_size, width, height, planes, bits), (54, 40, 4, 3, 1, 24))
        self.assertEqual(list(data[54::3]), BOTTOM_UP)
        # The default scale, 255 to 30, rounds to whole levels.
        self.convert("grey.png", "--bmp", "data/hills.bmp")
        with open(self.path("data/hills.bmp"), "rb") as image:
            self.assertEqual(list(image.read()[54::3]), [int(v * 30 / 255 + 0.5) for v in BOTTOM_UP])

    def test_bmp_output_that_the_viewer_could_not_read_is_refused(self):
        grey_image("L", [[1, 2, 3, 4, 5], [6, 7, 8, 9, 10]]).save(self.path("five.png"))
        grey_image("I;16", [[0, 1000, 2000, 3000], [4, 5, 6, 7]]).save(self.path("deep.png"))
        cases = [
            ("width 5, not a multiple of 4", ["five.png", "--bmp", "out.bmp"], "multiple of 4"),
            ("heights past 255", ["deep.png", "--scale", "1", "--bmp", "out.bmp"], "0 to 255"),
            ("a path with a blank", ["deep.png", "--bmp", "my hills.bmp"], "blanks"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                result = self.run_tool(*arguments)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(self.path(arguments[-1])))

    def test_an_input_that_cannot_be_read_stops_with_a_message(self):
        # A picture of 64 x 64 varied levels, cut off in the middle of its pixels.
        grey_image("L", [[(i * 37 + j * 11) % 256 for i in range(64)] for j in range(64)]).save(self.path("good.png"))
        with open(self.path("good.png"), "rb") as good, open(self.path("cut.png"), "wb") as cut:
            data = good.read()
            cut.write(data[:len(data) // 2])
        with open(self.path("notes.txt"), "w") as text:
            text.write("not a picture\n")
        grey_image("L", [[1, 2, 3]]).save(self.path("one_row.png"))
        os.mkdir(self.path("folder"))
        cases = [
            ("missing file", "missing.png", "cannot read missing.png"),
            ("a text file", "notes.txt", "cannot read notes.txt"),
            ("a folder", "folder", "cannot read folder"),
            ("a cut-off PNG", "cut.png", "cannot read cut.png"),
            ("one row", "one_row.png", "at least 2 x 2"),
        ]
        for name, file_name, message in cases:
            with self.subTest(name):
                if os.path.exists(self.path("map.sdl")):
                    os.remove(self.path("map.sdl"))
                result = self.run_tool(file_name, "-o", "map.sdl")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(self.path("map.sdl")))

    def test_a_file_name_cannot_add_a_record_to_the_scene(self):
        name = "x\nh 2 2 0 0 0 1 1 1 1 1\n9 9\n9 9\n.png"
        grey_image("L", PICTURE).save(self.path(name), format="PNG")
        rows, columns, _, heights = inline_heights(self.convert(name, "--scale", "1"))
        self.assertEqual((rows, columns, heights), (3, 4, BOTTOM_UP))


if __name__ == "__main__":
    unittest.main()
