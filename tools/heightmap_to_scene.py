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

Files: nothing is written over the picture, and each output is written under
a temporary name beside it and renamed into place only once it is complete,
so a full disk, a failure or an interrupt leaves every file as it was.

Usage:
  tools/heightmap_to_scene.py in.png -o data/map.sdl
  tools/heightmap_to_scene.py in.png --bmp data/hills.bmp -o data/map.sdl
  tools/heightmap_to_scene.py in.png --height 20 --low 0,0.2,0.5 --high 1,1,0.8
"""
import argparse
import errno
import math
import os
import signal
import stat
import struct
import sys
import tempfile
import warnings

# The shipped terrain's colours are the defaults: one copy of them.
from make_terrain import HIGH, LOW

# About the start camera's height in world units (it sits at about
# (-19, 39, 33) and looks towards -z); terrain above it is seen from below.
START_CAMERA_HEIGHT = 39.3
DEFAULT_TOP = 30.0
# The widest terrain row the viewer draws (its strip indices are 16-bit).
MAX_COLUMNS = 32768
# The most samples the viewer addresses: it draws each band of the grid from
# a first vertex held in a signed 32-bit number.
MAX_SAMPLES = 2 ** 31 - 1
# From here on a conversion takes minutes and the viewer gigabytes, which is
# said before the work starts.
LARGE_SAMPLES = 2 ** 24
# What a sample costs the viewer at its peak, measured as the growth of its
# resident memory from a 2000 x 2000 to a 4000 x 2000 inline scene: the
# height, the GL driver's copy of its vertex and the file's text.
VIEWER_BYTES_PER_SAMPLE = 35
# What an inline sample takes in the scene file at the default scaling.
SCENE_BYTES_PER_SAMPLE = 10
# The largest finite single-precision float, the viewer's type for heights.
FLT_MAX = 3.4028234663852886e38
BMP_HEADER_SIZE = 54
# The highest height a BMP byte holds.
BMP_TOP = 255
# The signals that end a conversion; each removes what was begun.
STOP_SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)]


class InputError(Exception):
    """A picture that cannot be read or cannot make a terrain."""


class WriteError(Exception):
    """An output that could not be written: its name as given, the OSError,
    and the outputs already renamed into place before it failed."""


# NOTE: not an Exception, as KeyboardInterrupt is not, so that no library's
# "except Exception" can take it for a failure of its own and carry on.
class Interrupted(BaseException):
    """A stop signal arrived; args[0] is its number."""


def tool_name():
    return os.path.basename(sys.argv[0])


def fail(message):
    print("%s: %s" % (tool_name(), message), file=sys.stderr)
    sys.exit(1)


def note(message):
    print("%s: note: %s" % (tool_name(), message), file=sys.stderr)


def shown(path):
    """The path as printed: all but printable ASCII escaped, so a name cannot
    break a line of the scene file or send the terminal an escape sequence."""
    return "".join(c if " " <= c <= "~" else "\\x%02x" % ord(c) if ord(c) < 256 else "\\u%04x" % ord(c)
                   for c in path)


def reason(error):
    """Why an operation failed, in one line: the system's own words for a
    system error, else the exception's text, else its kind."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return shown(str(error)) or type(error).__name__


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


def megabytes(count):
    return "%.0f MB" % (count / 1e6) if count < 1e9 else "%.1f GB" % (count / 1e9)


def check_kind(path):
    """Raises InputError unless path is a regular file (through links): a
    FIFO would block the reading and a device never end it."""
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        raise InputError("cannot read %s as a picture: %s" % (shown(path), reason(error)))
    if not stat.S_ISREG(mode):
        kinds = [(stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                 (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")]
        kind = next((name for test, name in kinds if test(mode)), "not a regular file")
        raise InputError("cannot read %s as a picture: it is %s, not a file" % (shown(path), kind))


def check_size(path, size):
    """Raises InputError for a picture the viewer cannot load."""
    columns, rows = size
    if columns < 2 or rows < 2:
        raise InputError("%s is %d x %d pixels; a terrain needs at least 2 x 2" % (shown(path), columns, rows))
    if columns > MAX_COLUMNS:
        raise InputError("%s is %d pixels wide; the viewer draws at most %d columns"
                         % (shown(path), columns, MAX_COLUMNS))
    samples = columns * rows
    if samples > MAX_SAMPLES:
        raise InputError("%s is %d x %d = %d pixels; the viewer draws at most %d samples"
                         % (shown(path), columns, rows, samples, MAX_SAMPLES))


def note_if_large(path, size, bmp):
    """Notes a large picture, with what it will cost, before it is decoded."""
    columns, rows = size
    samples = columns * rows
    if samples > LARGE_SAMPLES:
        file_size = BMP_HEADER_SIZE + 3 * samples if bmp else SCENE_BYTES_PER_SAMPLE * samples
        note("%s is %d x %d = %d pixels, a large terrain: the %s will be about %s, and the viewer "
             "needs about %s of memory to show it" % (shown(path), columns, rows, samples,
                                                     "BMP" if bmp else "scene", megabytes(file_size),
                                                     megabytes(VIEWER_BYTES_PER_SAMPLE * samples)))


def open_grey(path, bmp):
    """The picture as one grey channel, flipped so that its row 0 is the
    picture's bottom row (the terrain's first row), with its lowest and highest
    samples in the picture's own range. Raises InputError naming the file."""
    try:
        from PIL import Image
    except ImportError:
        fail("needs Pillow to read pictures (Debian: apt-get install python3-pil)")
    # Pillow's guard against decompression bombs stops at 179 million pixels,
    # some of which the viewer can show: the size is checked here instead,
    # against the viewer's own limits, from the header before any decoding.
    Image.MAX_IMAGE_PIXELS = None
    check_kind(path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            with Image.open(path) as image:
                check_size(path, image.size)
                note_if_large(path, image.size, bmp)
                image.load()
                if image.mode in ("L", "I", "F") or image.mode.startswith("I;16"):
                    grey = image.copy()
                else:
                    # Palette, bilevel, with alpha and colour pictures: the luma
                    # of each pixel, which is the grey level itself for a grey pixel.
                    grey = image.convert("L")
            # Some formats only know their final size once decoded.
            check_size(path, grey.size)
            grey = grey.transpose(Image.Transpose.FLIP_TOP_BOTTOM)
            lowest, highest = grey.getextrema()
        except InputError:
            raise
        # NOTE: every kind of exception: Pillow's decoders raise OSError,
        # ValueError, SyntaxError, NotImplementedError and their own kinds
        # for pictures they open but cannot decode.
        except Exception as error:
            raise InputError("cannot read %s as a picture: %s" % (shown(path), reason(error)))
    for warning in caught:
        note("%s: %s" % (shown(path), shown(str(warning.message))))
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


def reads_back(value):
    """Whether the viewer reads the written number back as a finite float:
    from halfway between the largest float and the next power of two on, the
    nearest float is infinity, and the viewer refuses the file."""
    written = float(number(value))
    if not math.isfinite(written):
        return False
    try:
        struct.pack("<f", written)
    except OverflowError:
        return False
    return True


def level(height):
    """A height rounded to the whole number a BMP byte holds."""
    return int(math.floor(height + 0.5))


def bmp_levels(grey, to_height):
    """How many distinct levels the picture has and how many distinct BMP
    levels they become; (None, None) past 65536 levels in the picture."""
    countable = grey if grey.mode in ("L", "I", "F") else grey.convert("I")
    colours = countable.getcolors(65536)
    if colours is None:
        return None, None
    return len(colours), len({level(to_height(value)) for _, value in colours})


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


def same_file(a, b):
    """Whether two paths name one file: by identity (device and inode, through
    links) where both exist, else by their resolved names."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def check_outputs(args):
    """Stops, before anything is read or written, when an output would
    replace the picture or the other output, or the BMP's name cannot go
    into the scene."""
    if args.bmp is not None and (not args.bmp or not all(" " < c <= "~" for c in args.bmp)):
        fail("the BMP path %r goes into the scene as one word: printable ASCII without blanks" % args.bmp)
    outputs = [(path, what) for path, what in ((args.bmp, "BMP"), (args.output, "scene")) if path is not None]
    for path, what in outputs:
        if same_file(path, args.input):
            fail("the %s %s is the picture %s itself: give the output another name; nothing was written"
                 % (what, shown(path), shown(args.input)))
    if len(outputs) == 2 and same_file(args.bmp, args.output):
        fail("the BMP %s and the scene %s are the same file: give them different names; nothing was written"
             % (shown(args.bmp), shown(args.output)))


def raise_interrupted(signum, _frame):
    raise Interrupted(signum)


def stop_signals_blocked(blocked):
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_BLOCK if blocked else signal.SIG_UNBLOCK, STOP_SIGNALS)


STANDARD_OUTPUT = "standard output"


class Output:
    """One output file being written: its name as given, the file it ends up
    as, and the temporary file beside it (None where written in place)."""

    def __init__(self, path):
        self.path = path
        self.target = path
        self.temporary = None
        self.file = None


def begin_output(path, binary, pending):
    """Opens an output and adds it to pending. A regular file (or a new one)
    is written as a temporary file in the folder of the file it replaces,
    through any symbolic link, with that file's permissions; a device or a
    FIFO (/dev/null, a pipe) is written to directly."""
    output = Output(path)
    mode = "wb" if binary else "w"
    text = {} if binary else {"encoding": "ascii", "newline": "\n"}
    try:
        try:
            status = os.stat(path)
        except FileNotFoundError:
            status = None
        if status is not None and stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, "it is a folder")
        if status is not None and not stat.S_ISREG(status.st_mode):
            output.file = open(path, mode, **text)
            pending.append(output)
            return output
        output.target = os.path.realpath(path)
        folder, name = os.path.split(output.target)
        if status is not None:
            permissions = stat.S_IMODE(status.st_mode)
        else:
            umask = os.umask(0)
            os.umask(umask)
            permissions = 0o666 & ~umask
        # NOTE: signals wait while the temporary file is made and recorded,
        # so that an interrupt always finds it in pending and removes it.
        stop_signals_blocked(True)
        try:
            descriptor, output.temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".partial",
                                                            dir=folder)
            pending.append(output)
        finally:
            stop_signals_blocked(False)
        os.fchmod(descriptor, permissions)
        output.file = os.fdopen(descriptor, mode, **text)
    except OSError as error:
        raise WriteError(path, error, [])
    return output


def finish_output(output, writer):
    """Writes an output through writer and puts it on the disk for good."""
    try:
        writer(output.file)
        output.file.flush()
        if output.temporary is not None:
            os.fsync(output.file.fileno())
        output.file.close()
    except OSError as error:
        raise WriteError(output.path, error, [])


def commit_outputs(pending):
    """Renames each finished output over the file it replaces. Signals stay
    blocked from here to the exit: the conversion is done."""
    stop_signals_blocked(True)
    replaced = []
    while pending:
        output = pending[0]
        if output.temporary is not None:
            try:
                os.replace(output.temporary, output.target)
            except OSError as error:
                raise WriteError(output.path, error, replaced)
            replaced.append(output.path)
        pending.pop(0)


def discard_outputs(pending):
    """Removes every temporary file begun; the files they were to replace
    stay as they were. Returns what is left unfinished: a note for standard
    output once begun, else that no file was changed."""
    unfinished = "no file was changed"
    for output in pending:
        if output.path == STANDARD_OUTPUT:
            unfinished = "no file was changed, and the scene on standard output is incomplete"
        elif output.file is not None:
            try:
                output.file.close()
            except OSError:
                pass
        if output.temporary is not None:
            try:
                os.remove(output.temporary)
            except OSError:
                pass
    return unfinished


def convert(args, pending):
    check_outputs(args)
    try:
        grey, lowest, highest = open_grey(args.input, args.bmp is not None)
    except InputError as error:
        fail(str(error))
    columns, rows = grey.size
    scale, base = height_scale(lowest, highest, args)

    def to_height(sample):
        return (sample - base) * scale

    top = to_height(highest)
    if not reads_back(top):
        fail("the heights would reach %s, beyond the largest height the viewer reads (%s): "
             "lower --height or --scale; nothing was written" % (number(top), number(FLT_MAX)))
    if args.bmp is not None:
        if columns % 4 != 0:
            fail("%s is %d pixels wide: a BMP the viewer reads has rows without padding, so its width "
                 "must be a multiple of 4; leave out --bmp to write the heights inline"
                 % (shown(args.input), columns))
        if level(top) > BMP_TOP:
            fail("the heights reach %s, but a BMP holds 0 to %d: lower --height or --scale, "
                 "or leave out --bmp" % (number(top), BMP_TOP))
        top = level(top)
        had, kept = bmp_levels(grey, to_height)
        if had is None or kept < had:
            more = "leave out --bmp (inline heights keep every level)"
            if top < BMP_TOP:
                more += " or raise --height, up to %d" % BMP_TOP
            note("%s has %s levels, and the BMP keeps %s of them (whole heights 0 to %d); to keep more, %s"
                 % (shown(args.input), "more than 65536" if had is None else had,
                    "at most %d" % (top + 1) if kept is None else kept, top, more))
        lines = ["t %s %s" % (args.bmp, " ".join(number(c) for c in args.low + args.high))]
    else:
        lines = inline_lines(grey, rows, columns, to_height, args.low, args.high)

    if top > START_CAMERA_HEIGHT:
        note("the highest point, %s, is above the start camera (about %g units up), which may then see "
             "the terrain from below, as black; fly up with W" % (number(top), START_CAMERA_HEIGHT))

    # The BMP first: the scene that names it is only renamed into place with it.
    if args.bmp is not None:
        finish_output(begin_output(args.bmp, True, pending), lambda out: write_bmp(out, grey, to_height))

    def scene(out):
        write_scene(out, args.input, columns, rows, top, lines)

    if args.output is None:
        standard_output = Output(STANDARD_OUTPUT)
        standard_output.file = sys.stdout
        pending.append(standard_output)
        finish_output(standard_output, scene)
    else:
        finish_output(begin_output(args.output, False, pending), scene)
    commit_outputs(pending)


def main():
    for signum in STOP_SIGNALS:
        signal.signal(signum, raise_interrupted)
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

    pending = []
    try:
        convert(parser.parse_args(), pending)
    except (Interrupted, KeyboardInterrupt) as error:
        signum = error.args[0] if isinstance(error, Interrupted) else signal.SIGINT
        # A second signal must not cut the clean-up short.
        for other in STOP_SIGNALS:
            signal.signal(other, signal.SIG_IGN)
        print("%s: interrupted; %s" % (tool_name(), discard_outputs(pending)), file=sys.stderr)
        # Ended by the signal itself, so that a calling shell or script stops too.
        signal.signal(signum, signal.SIG_DFL)
        stop_signals_blocked(False)
        os.kill(os.getpid(), signum)
        sys.exit(128 + signum)
    except WriteError as error:
        unfinished = discard_outputs(pending)
        path, cause, replaced = error.args
        if path == STANDARD_OUTPUT:
            # Python's last flush of a broken standard output must not fail again.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        changed = ", ".join(shown(name) + " was replaced" for name in replaced) or unfinished
        fail("cannot write %s: %s; %s" % (shown(path), reason(cause), changed))


if __name__ == "__main__":
    main()
