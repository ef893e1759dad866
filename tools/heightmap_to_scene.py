#!/usr/bin/python3
"""Turns a height-map picture into a scene file the viewer reads.

The input is any picture Pillow opens (PNG, BMP, PGM, TIFF, ...), grey or
colour, of any size and depth: 8- and 16-bit grey keep every level, a colour
or palette picture is read as its grey (luma) value (Pillow reads a 16-bit
colour PNG at 8 bits a channel). Each pixel is one height sample; the
picture's left edge lies at the smallest world x and its bottom row at the
smallest world z, as with a BMP the viewer reads itself.

By default the scene holds the heights inline (an "h" record), written with
enough digits to keep every 16-bit level apart, at any width up to the
viewer's 32768 columns. With --bmp it writes a 24-bit BMP image the viewer
accepts and a scene that names it (a "t" record); a BMP holds whole heights
0 to 255 only and needs a width that is a multiple of 4.

Heights: the start camera is about 39 world units up, and a terrain above it
shows nothing but black (its back faces are culled), so by default the samples
are scaled to put the highest one at 30 world units. --height H puts it at H,
--scale S multiplies every sample by S (1 keeps the picture's own values). A
grid step is 13.3333 world units, so a 257-wide map spans about 3400 units.

Usage:
  tools/heightmap_to_scene.py in.png -o data/map.sdl
  tools/heightmap_to_scene.py in.png --bmp data/hills.bmp -o data/map.sdl
  tools/heightmap_to_scene.py in.png --height 20 --low 0,0.2,0.5 --high 1,1,0.8
"""
import argparse
import math
import os
import struct
import sys

# The shipped terrain's colours are the defaults: one copy of them.
from make_terrain import HIGH, LOW

# About the start camera's height in world units (it sits at about
# (-19, 39, 33) and looks towards -z); terrain above it is seen from below.
START_CAMERA_HEIGHT = 39.3
DEFAULT_TOP = 30.0
# The widest terrain row the viewer draws (its strip indices are 16-bit).
MAX_COLUMNS = 32768
BMP_HEADER_SIZE = 54


class InputError(Exception):
    """A picture that cannot be read or cannot make a terrain."""


def fail(message):
    print("%s: %s" % (os.path.basename(sys.argv[0]), message), file=sys.stderr)
    sys.exit(1)


def shown(path):
    """The path as printed: all but printable ASCII escaped, so a name cannot
    break a line of the scene file or send the terminal an escape sequence."""
    return "".join(c if " " <= c <= "~" else "\\x%02x" % ord(c) if ord(c) < 256 else "\\u%04x" % ord(c)
                   for c in path)


def colour(text):
    """R,G,B or R,G,B,A, each 0 to 1; alpha defaults to 1."""
    try:
        parts = [float(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not R,G,B[,A] with numbers 0 to 1" % text)
    if len(parts) not in (3, 4) or not all(0.0 <= p <= 1.0 for p in parts):
        raise argparse.ArgumentTypeError("%r is not R,G,B[,A] with numbers 0 to 1" % text)
    return tuple(parts) + ((1.0,) if len(parts) == 3 else ())


def positive(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text)
    if not (value > 0.0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("%r is not a positive number" % text)
    return value


def open_grey(path):
    """The picture as one grey channel, flipped so that its row 0 is the
    picture's bottom row (the terrain's first row), with its lowest and highest
    samples in the picture's own range."""
    try:
        from PIL import Image
    except ImportError:
        fail("needs Pillow to read pictures (Debian: apt-get install python3-pil)")
    try:
        with Image.open(path) as image:
            image.load()
            if image.mode in ("L", "I", "F") or image.mode.startswith("I;16"):
                grey = image.copy()
            else:
                # Palette, bilevel, with alpha and colour pictures: the luma of
                # each pixel, which is the grey level itself for a grey pixel.
                grey = image.convert("L")
        grey = grey.transpose(Image.Transpose.FLIP_TOP_BOTTOM)
        lowest, highest = grey.getextrema()
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError) as error:
        raise InputError("cannot read %s as a picture: %s" % (shown(path), error))
    columns, rows = grey.size
    if columns < 2 or rows < 2:
        raise InputError("%s is %d x %d pixels; a terrain needs at least 2 x 2" % (shown(path), columns, rows))
    if grey.mode == "F" and not all(math.isfinite(v) for row in sample_rows(grey) for v in row):
        raise InputError("%s holds samples that are not finite numbers" % shown(path))
    return grey, lowest, highest


def sample_rows(grey):
    """Each row of samples in turn, one at a time so that a large map is never
    held as Python numbers all at once."""
    columns, rows = grey.size
    for j in range(rows):
        yield list(grey.crop((0, j, columns, j + 1)).getdata())


def height_scale(lowest, highest, args):
    """World units per sample unit, and the sample that becomes height 0: 0,
    or the lowest sample if it is below 0, so that every height is at least 0."""
    base = min(0, lowest)
    if args.scale is not None:
        return args.scale, base
    wanted = args.height if args.height is not None else DEFAULT_TOP
    return (wanted / (highest - base) if highest > base else 1.0), base


def number(value):
    # Eight significant digits: more than a float holds, so the viewer reads
    # back the nearest float and distinct 16-bit levels stay distinct.
    return "%.8g" % value


def level(height):
    """A height rounded to the whole number a BMP byte holds."""
    return int(math.floor(height + 0.5))


def write_scene(out, source, columns, rows, top, lines):
    out.write("Quillmere terrain from %s: %d columns by %d rows, heights 0 to %s.\n"
              % (shown(os.path.basename(source)), columns, rows, number(top)))
    out.write("Written by tools/heightmap_to_scene.py. Colours: low, then high (RGBA).\n")
    for line in lines:
        out.write(line)
        out.write("\n")


def inline_lines(grey, rows, columns, to_height, low, high):
    yield "h %d %d %s" % (rows, columns, " ".join(number(c) for c in low + high))
    for row in sample_rows(grey):
        yield " ".join(number(to_height(v)) for v in row)


def write_bmp(out, grey, to_height):
    """A 24-bit bottom-up BMP with a 54-byte header and rows without padding,
    each pixel grey at its height's level."""
    columns, rows = grey.size
    pixel_bytes = 3 * columns * rows
    out.write(struct.pack("<2sIHHIIiiHHIIiiII", b"BM", BMP_HEADER_SIZE + pixel_bytes, 0, 0, BMP_HEADER_SIZE,
                          40, columns, rows, 1, 24, 0, pixel_bytes, 2835, 2835, 0, 0))
    for row in sample_rows(grey):
        pixels = bytearray(3 * columns)
        pixels[0::3] = pixels[1::3] = pixels[2::3] = bytes(level(to_height(v)) for v in row)
        out.write(pixels)


def main():
    parser = argparse.ArgumentParser(
        description="Turns a height-map picture into a scene file for the viewer.",
        epilog="The default puts the highest sample at %g world units, under the start camera "
               "(about %g units up)." % (DEFAULT_TOP, START_CAMERA_HEIGHT))
    parser.add_argument("input", help="the picture: PNG, BMP, PGM or anything Pillow reads")
    parser.add_argument("-o", "--output", help="the scene file to write (default: standard output)")
    parser.add_argument("--bmp", metavar="IMAGE",
                        help="write the heights as a 24-bit BMP image at IMAGE and a scene that names "
                             "IMAGE as given: give it as the viewer opens it, relative to the viewer's "
                             "working directory (e.g. data/hills.bmp from the repository's top folder)")
    scaling = parser.add_mutually_exclusive_group()
    scaling.add_argument("--height", type=positive, metavar="H",
                         help="put the highest sample at H world units (default %g)" % DEFAULT_TOP)
    scaling.add_argument("--scale", type=positive, metavar="S",
                         help="world units per sample unit (1: the picture's own values)")
    parser.add_argument("--low", type=colour, default=LOW, metavar="R,G,B[,A]",
                        help="colour at height 0 (default %s)" % ",".join("%g" % c for c in LOW))
    parser.add_argument("--high", type=colour, default=HIGH, metavar="R,G,B[,A]",
                        help="colour at the highest point (default %s)" % ",".join("%g" % c for c in HIGH))
    args = parser.parse_args()

    try:
        grey, lowest, highest = open_grey(args.input)
    except InputError as error:
        fail(str(error))
    columns, rows = grey.size
    if columns > MAX_COLUMNS:
        fail("%s is %d pixels wide; the viewer draws at most %d columns"
             % (shown(args.input), columns, MAX_COLUMNS))
    scale, base = height_scale(lowest, highest, args)

    def to_height(sample):
        return (sample - base) * scale

    top = to_height(highest)
    if args.bmp is not None:
        if not args.bmp or not all(" " < c <= "~" for c in args.bmp):
            fail("the BMP path %r goes into the scene as one word: printable ASCII without blanks"
                 % args.bmp)
        if columns % 4 != 0:
            fail("%s is %d pixels wide: a BMP the viewer reads has rows without padding, so its width "
                 "must be a multiple of 4; leave out --bmp to write the heights inline"
                 % (shown(args.input), columns))
        top = level(top)
        if top > 255:
            fail("the heights reach %s, but a BMP holds 0 to 255: lower --height or --scale, "
                 "or leave out --bmp" % number(to_height(highest)))
        lines = ["t %s %s" % (args.bmp, " ".join(number(c) for c in args.low + args.high))]
    else:
        lines = inline_lines(grey, rows, columns, to_height, args.low, args.high)

    if top > START_CAMERA_HEIGHT:
        print("%s: note: the highest point, %s, is above the start camera (about %g units up), "
              "which may then see the terrain from below, as black; fly up with W"
              % (os.path.basename(sys.argv[0]), number(top), START_CAMERA_HEIGHT), file=sys.stderr)

    try:
        if args.bmp is not None:
            with open(args.bmp, "wb") as image:
                write_bmp(image, grey, to_height)
        if args.output is None:
            write_scene(sys.stdout, args.input, columns, rows, top, lines)
        else:
            with open(args.output, "w", encoding="ascii", newline="\n") as out:
                write_scene(out, args.input, columns, rows, top, lines)
    except OSError as error:
        fail("cannot write: %s" % error)


if __name__ == "__main__":
    main()
