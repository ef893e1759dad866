#!/usr/bin/python3
"""Turns a height-map picture into a scene file the viewer reads.

The input is any picture Pillow opens (PNG, BMP, PGM, TIFF, ...), grey or
colour, of any size and depth: 8- and 16-bit grey keep every level, a colour
or palette picture is read as its grey (luma) value. Each pixel is one height
sample; the picture's left edge lies at the smallest world x and its bottom
row at the smallest world z, as with a BMP the viewer reads itself.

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


def read_samples(path):
    """(columns, rows, samples): samples in row order from the picture's bottom
    row up, each row from left to right, as numbers of the picture's own range."""
    try:
        from PIL import Image
    except ImportError:
        fail("needs Pillow to read pictures (Debian: apt-get install python3-pil)")
    try:
        with Image.open(path) as image:
            image.load()
            if image.mode in ("L", "I", "F") or image.mode.startswith("I;16"):
                grey = image
            else:
                # Palette, bilevel, with alpha and colour pictures: the luma of
                # each pixel, which is the grey level itself for a grey pixel.
                grey = image.convert("L")
            columns, rows = grey.size
            values = list(grey.getdata())
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError) as error:
        raise InputError("cannot read %s as a picture: %s" % (shown(path), error))
    if columns < 2 or rows < 2:
        raise InputError("%s is %d x %d pixels; a terrain needs at least 2 x 2" % (shown(path), columns, rows))
    if not all(math.isfinite(v) for v in values):
        raise InputError("%s holds samples that are not finite numbers" % shown(path))
    bottom_up = []
    for j in range(rows - 1, -1, -1):
        bottom_up.extend(values[j * columns:(j + 1) * columns])
    return columns, rows, bottom_up


def height_scale(samples, args):
    """World units per sample unit, and the lowest sample (the terrain's zero
    when samples go below 0, so every height is at least 0)."""
    base = min(0, min(samples))
    top = max(samples) - base
    if args.scale is not None:
        return args.scale, base
    wanted = args.height if args.height is not None else DEFAULT_TOP
    return (wanted / top if top > 0 else 1.0), base


def number(value):
    # Eight significant digits: more than a float holds, so the viewer reads
    # back the nearest float and distinct 16-bit levels stay distinct.
    return "%.8g" % value


def write_scene(out, source, columns, rows, top, record_and_rows):
    out.write("Quillmere terrain from %s: %d columns by %d rows, heights 0 to %s.\n"
              % (shown(os.path.basename(source)), columns, rows, number(top)))
    out.write("Written by tools/heightmap_to_scene.py. Colours: low, then high (RGBA).\n")
    for line in record_and_rows:
        out.write(line)
        out.write("\n")


def inline_lines(columns, rows, heights, low, high):
    yield "h %d %d %s" % (rows, columns, " ".join(number(c) for c in low + high))
    for j in range(rows):
        yield " ".join(number(h) for h in heights[j * columns:(j + 1) * columns])


def bmp_bytes(columns, rows, levels):
    """A 24-bit bottom-up BMP with a 54-byte header and rows without padding,
    each pixel grey at its level."""
    pixels = bytearray(3 * len(levels))
    pixels[0::3] = pixels[1::3] = pixels[2::3] = bytes(levels)
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", BMP_HEADER_SIZE + len(pixels), 0, 0,
                         BMP_HEADER_SIZE, 40, columns, rows, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + bytes(pixels)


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
        columns, rows, samples = read_samples(args.input)
    except InputError as error:
        fail(str(error))
    if columns > MAX_COLUMNS:
        fail("%s is %d pixels wide; the viewer draws at most %d columns"
             % (shown(args.input), columns, MAX_COLUMNS))
    scale, base = height_scale(samples, args)
    heights = [(s - base) * scale for s in samples]
    top = max(heights)

    if args.bmp is not None:
        if any(c.isspace() for c in args.bmp) or not args.bmp:
            fail("the BMP path %r goes into the scene as one word: it cannot hold blanks" % args.bmp)
        if columns % 4 != 0:
            fail("%s is %d pixels wide: a BMP the viewer reads has rows without padding, so its width "
                 "must be a multiple of 4; leave out --bmp to write the heights inline"
                 % (shown(args.input), columns))
        levels = [int(math.floor(h + 0.5)) for h in heights]
        if max(levels) > 255:
            fail("the heights reach %s, but a BMP holds 0 to 255: lower --height or --scale, "
                 "or leave out --bmp" % number(top))
        top = max(levels)
        lines = ["t %s %s" % (args.bmp, " ".join(number(c) for c in args.low + args.high))]
    else:
        lines = inline_lines(columns, rows, heights, args.low, args.high)

    if top > START_CAMERA_HEIGHT:
        print("%s: note: the highest point, %s, is above the start camera (about %g units up), "
              "which may then see the terrain from below, as black; fly up with W"
              % (os.path.basename(sys.argv[0]), number(top), START_CAMERA_HEIGHT), file=sys.stderr)

    try:
        if args.bmp is not None:
            with open(args.bmp, "wb") as image:
                image.write(bmp_bytes(columns, rows, levels))
        if args.output is None:
            write_scene(sys.stdout, args.input, columns, rows, top, lines)
        else:
            with open(args.output, "w", encoding="ascii", newline="\n") as out:
                write_scene(out, args.input, columns, rows, top, lines)
    except OSError as error:
        fail("cannot write: %s" % error)


if __name__ == "__main__":
    main()
