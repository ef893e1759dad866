#!/usr/bin/python3
"""Tests of tools/heightmap_to_scene.py, run as a user runs it: pictures
written with Pillow in a temporary folder, the tool as a separate process,
its scene file, BMP image, messages and exit status read back, and every
file in the folder compared before and after where nothing may change."""
import os
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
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


# The largest finite float, and the smallest decimal that rounds past it to
# infinity: the viewer reads up to the one and refuses the other.
FLT_MAX = 3.4028234663852886e38
FLT_OVERFLOW = 3.4028235677973366e38


def as_float(value):
    """The single-precision float the viewer reads for a number."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def grey_image(mode, rows):
    image = Image.new(mode, (len(rows[0]), len(rows)))
    image.putdata([v for row in rows for v in row])
    return image


def folder_files(folder):
    """Every file under a folder, hidden ones too, as relative path -> bytes
    (a symbolic link as "-> target")."""
    files = {}
    for top, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                files[relative] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as data:
                    files[relative] = data.read()
    return files


def file_size_limit(limit):
    """For a child process: writes past limit bytes fail with EFBIG."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def end_process(process):
    """Kills a process that is still running and collects its pipes."""
    if process.poll() is None:
        process.kill()
    process.communicate()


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


class ToolRun(unittest.TestCase):
    """A temporary folder to run the tool in, and the checks of its runs."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def run_tool(self, *arguments, limit=None):
        return subprocess.run([sys.executable, TOOL] + list(arguments), capture_output=True, text=True,
                              cwd=self.folder.name, timeout=120,
                              preexec_fn=None if limit is None else file_size_limit(limit))

    def write(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)

    def assert_refused(self, result, message, before):
        """Exit 1 with message on standard error, no traceback, and the
        folder exactly as it was."""
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(message, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(folder_files(self.folder.name), before)

    def convert(self, *arguments):
        result = self.run_tool(*arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout


class Converter(ToolRun):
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
        # Special files: a FIFO would block the reading, a device never end it.
        os.mkfifo(self.path("pipe.png"))
        os.symlink("/dev/zero", self.path("zero.png"))
        os.symlink("loop.png", self.path("loop.png"))
        # Pictures Pillow opens and then cannot decode: a DirectDraw Surface
        # whose pixel format it does not know (its header, 4 x 4, four-cc
        # "XXXX") and a BLP1 texture with an unknown encoding.
        self.write("unknown.dds", b"DDS " + struct.pack("<7I", 124, 0x1007, 4, 4, 0, 0, 0) + bytes(44)
                   + struct.pack("<2I", 32, 0x4) + b"XXXX" + bytes(40) + bytes(64))
        self.write("unknown.blp", b"BLP1" + struct.pack("<i4B2Ii4x", 1, 0, 0, 0, 0, 4, 4, 9)
                   + struct.pack("<16I", 156, *[0] * 15) + struct.pack("<16I", 16, *[0] * 15) + bytes(16))
        cases = [
            ("missing file", "missing.png", "cannot read missing.png as a picture: No such file"),
            ("a text file", "notes.txt", "cannot read notes.txt as a picture"),
            ("a folder", "folder", "cannot read folder as a picture: it is a folder, not a file"),
            ("a FIFO", "pipe.png", "cannot read pipe.png as a picture: it is a FIFO, not a file"),
            ("a link to a device", "zero.png", "cannot read zero.png as a picture: it is a character device"),
            ("a link to itself", "loop.png", "cannot read loop.png as a picture: Too many levels of symbolic links"),
            ("a cut-off PNG", "cut.png", "cannot read cut.png as a picture"),
            ("one row", "one_row.png", "at least 2 x 2"),
            ("a DDS of an unknown pixel format", "unknown.dds",
             "cannot read unknown.dds as a picture: Unimplemented pixel format"),
            ("a BLP of an unknown encoding", "unknown.blp",
             "cannot read unknown.blp as a picture: Unsupported BLP encoding"),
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


class ConverterFiles(ToolRun):
    """What the converter writes, and what it must leave alone: the picture,
    an old scene or BMP, the folder around them."""

    def setUp(self):
        super().setUp()
        grey_image("L", PICTURE).save(self.path("pic.png"))
        self.write("map.sdl", b"the old scene\n")
        self.write("hills.bmp", b"the old image")

    def test_an_output_that_is_the_picture_or_the_other_output_is_refused_before_anything_is_written(self):
        os.link(self.path("pic.png"), self.path("hard_link.sdl"))
        os.symlink("pic.png", self.path("symbolic_link.sdl"))
        os.link(self.path("hills.bmp"), self.path("hills_too.sdl"))
        os.mkdir(self.path("data"))
        cases = [
            ("the scene over the picture", ["pic.png", "-o", "pic.png"], "the scene pic.png is the picture"),
            ("the BMP over the picture", ["pic.png", "--bmp", "pic.png", "-o", "new.sdl"],
             "the BMP pic.png is the picture"),
            ("the BMP over the picture, the scene to standard output", ["pic.png", "--bmp", "./pic.png"],
             "the BMP ./pic.png is the picture"),
            ("the scene over a hard link to the picture", ["pic.png", "-o", "hard_link.sdl"],
             "the scene hard_link.sdl is the picture pic.png"),
            ("the scene over a symbolic link to the picture", ["pic.png", "-o", "symbolic_link.sdl"],
             "the scene symbolic_link.sdl is the picture pic.png"),
            ("the BMP and the scene one new file", ["pic.png", "--bmp", "new.bmp", "-o", "new.bmp"],
             "the BMP new.bmp and the scene new.bmp are the same file"),
            ("the BMP and the scene one new file by two names",
             ["pic.png", "--bmp", "new.bmp", "-o", "data/../new.bmp"], "are the same file"),
            ("the BMP and the scene one old file by two links",
             ["pic.png", "--bmp", "hills.bmp", "-o", "hills_too.sdl"], "are the same file"),
        ]
        before = folder_files(self.folder.name)
        for name, arguments, message in cases:
            with self.subTest(name):
                result = self.run_tool(*arguments)
                self.assert_refused(result, message, before)
                self.assertIn("nothing was written", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_a_finished_write_replaces_the_file_a_link_names_keeping_its_permissions(self):
        os.mkdir(self.path("data"))
        self.write("data/real.sdl", b"the old scene\n")
        os.chmod(self.path("data/real.sdl"), 0o640)
        os.symlink("data/real.sdl", self.path("link.sdl"))
        self.convert("pic.png", "--scale", "1", "-o", "link.sdl")
        self.assertEqual(os.readlink(self.path("link.sdl")), "data/real.sdl")
        self.assertEqual(os.stat(self.path("data/real.sdl")).st_mode & 0o777, 0o640)
        with open(self.path("data/real.sdl")) as scene:
            self.assertEqual(inline_heights(scene.read())[3], BOTTOM_UP)
        self.assertEqual(sorted(os.listdir(self.path("data"))), ["real.sdl"])
        # A device is written to as it is, not replaced.
        self.convert("pic.png", "-o", os.devnull)
        self.assertFalse(os.path.isfile(os.devnull))

    def test_a_failed_write_names_the_file_and_why_and_keeps_every_file_as_it_was(self):
        # 128 x 128 distinct 16-bit levels: a 49206-byte BMP, a scene of some 160 KB.
        grey_image("I;16", [[i * 128 + j for i in range(128)] for j in range(128)]).save(self.path("deep.png"))
        os.mkdir(self.path("small"))
        self.write("small/map.sdl", b"the old scene\n")
        cases = [
            ("a full disk", ["deep.png", "-o", "small/map.sdl"], None,
             "cannot write small/map.sdl: No space left on device"),
            ("a file-size limit", ["deep.png", "-o", "map.sdl"], 16384, "cannot write map.sdl: File too large"),
            ("the BMP past the file-size limit", ["deep.png", "--bmp", "hills.bmp", "-o", "map.sdl"], 16384,
             "cannot write hills.bmp: File too large"),
            ("a BMP written, then the scene in a folder that does not exist",
             ["deep.png", "--bmp", "hills.bmp", "-o", "nowhere/map.sdl"], None,
             "cannot write nowhere/map.sdl: No such file or directory"),
            ("a folder that does not exist", ["deep.png", "-o", "nowhere/map.sdl"], None,
             "cannot write nowhere/map.sdl: No such file or directory"),
            ("a folder", ["deep.png", "-o", "small"], None, "cannot write small: it is a folder"),
        ]
        for name, arguments, limit, message in cases:
            with self.subTest(name):
                if name == "a full disk":
                    self.mount_small_disk("small")
                before = folder_files(self.folder.name)
                result = self.run_tool(*arguments, limit=limit)
                self.assert_refused(result, message + "; no file was changed", before)

    def mount_small_disk(self, folder):
        """A 64 KiB tmpfs on folder, holding the folder's files; the case is
        skipped where mounting is not allowed (without root)."""
        saved = folder_files(self.path(folder))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.path(folder)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.strip().split("\n")[0])
        self.addCleanup(subprocess.run, ["umount", self.path(folder)], check=True)
        for name, data in saved.items():
            self.write(os.path.join(folder, name), data)

    def test_an_interrupt_leaves_no_temporary_file_and_keeps_every_file_as_it_was(self):
        # 16.7 million samples: a scene of some 170 MB, seconds of writing.
        Image.linear_gradient("L").resize((4096, 4096)).save(self.path("large.png"))
        cases = [
            ("SIGINT while the scene is written", signal.SIGINT, ["large.png", "-o", "map.sdl"], "map.sdl"),
            ("SIGTERM while the scene is written", signal.SIGTERM, ["large.png", "-o", "map.sdl"], "map.sdl"),
            ("SIGINT while the BMP is written, before the scene", signal.SIGINT,
             ["large.png", "--bmp", "hills.bmp", "-o", "map.sdl"], "hills.bmp"),
            ("SIGINT while the scene goes to standard output", signal.SIGINT, ["large.png"], None),
        ]
        before = folder_files(self.folder.name)
        for name, signum, arguments, written in cases:
            with self.subTest(name):
                tool = subprocess.Popen([sys.executable, TOOL] + arguments, cwd=self.folder.name,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(end_process, tool)
                self.assertTrue(self.wait_for_writing(tool, written), "the tool ended before it wrote its output")
                tool.send_signal(signum)
                stderr = tool.communicate(timeout=120)[1].decode()
                self.assertEqual(tool.returncode, -signum, stderr)
                self.assertEqual(stderr.splitlines()[-1], "heightmap_to_scene.py: interrupted; no file was changed"
                                 + ("" if written else ", and the scene on standard output is incomplete"))
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(folder_files(self.folder.name), before)

    def wait_for_writing(self, tool, written):
        """Waits, up to a deadline, until the temporary file of the output
        written (None: standard output) holds data while the tool still runs;
        False if it ended first."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and tool.poll() is None:
            if written is None:
                if select.select([tool.stdout], [], [], 0.005)[0]:
                    return tool.poll() is None
                continue
            for name in os.listdir(self.folder.name):
                if name.startswith("." + written + ".") and os.path.getsize(self.path(name)) > 0:
                    return tool.poll() is None
            time.sleep(0.005)
        return False

    def test_heights_the_viewer_cannot_read_back_are_refused(self):
        float_picture = Image.new("F", (4, 2))
        float_picture.putdata([-3e38, 0, 1, 3e38] * 2)
        float_picture.save(self.path("float.tif"))
        cases = [
            ("--scale 1e39", ["pic.png", "--scale", "1e39"], "would reach 2.55e+41"),
            ("--height 1e39", ["pic.png", "--height", "1e39"], "would reach 1e+39"),
            ("--height 3.40282356e38, infinity as a float", ["pic.png", "--height", "3.40282356e38"],
             "would reach 3.4028236e+38"),
            ("a float TIFF of -3e38 to 3e38 at --scale 1", ["float.tif", "--scale", "1"], "would reach 6e+38"),
        ]
        before = folder_files(self.folder.name)
        for name, arguments, message in cases:
            with self.subTest(name):
                result = self.run_tool(*(arguments + ["-o", "map.sdl"]))
                self.assert_refused(result, message, before)
                self.assertIn("beyond the largest height the viewer reads", result.stderr)
        # Just below the overflow: the top reads back as the largest float.
        self.assertEqual(max(inline_heights(self.convert("pic.png", "--height", "%.8g" % FLT_MAX))[3]), FLT_MAX)
        self.assertEqual(self.run_tool("pic.png", "--height", "%.17g" % FLT_OVERFLOW).returncode, 1)
        self.assertEqual(max(inline_heights(self.convert("float.tif"))[3]), 30.0)

    def test_a_picture_beyond_the_viewers_limits_is_refused_from_its_header_and_a_large_one_noted(self):
        # PGM headers without their pixels: anything decoded would fail as cut off.
        headers = {"wide.pgm": (32769, 2), "many.pgm": (32768, 65536), "large.pgm": (10000, 9000),
                   "larger.pgm": (20000, 9000)}
        for file_name, (columns, rows) in headers.items():
            self.write(file_name, b"P5 %d %d 255\n" % (columns, rows))
        self.write("whole.pgm", b"P5 4097 4097 255\n" + bytes(4097 * 4097))
        cases = [
            ("32769 columns", "wide.pgm", 1, "wide.pgm is 32769 pixels wide; the viewer draws at most 32768 columns"),
            ("2^31 samples", "many.pgm", 1, "many.pgm is 32768 x 65536 = 2147483648 pixels; the viewer draws at "
             "most 2147483647 samples"),
            ("90 million pixels, past Pillow's warning", "large.pgm", 1,
             "note: large.pgm is 10000 x 9000 = 90000000 pixels, a large terrain: the scene will be about "
             "900 MB, and the viewer needs about 3.1 GB of memory to show it"),
            ("180 million pixels, past Pillow's refusal", "larger.pgm", 1,
             "note: larger.pgm is 20000 x 9000 = 180000000 pixels, a large terrain"),
        ]
        before = folder_files(self.folder.name)
        for name, file_name, status, message in cases:
            with self.subTest(name):
                result = self.run_tool(file_name, "-o", "map.sdl")
                self.assert_refused(result, message, before)
                self.assertNotIn("Warning", result.stderr)
                # Refused from the header, or else decoded (and found cut off).
                self.assertEqual("cannot read" in result.stderr, file_name.startswith("large"), result.stderr)
        # A whole large picture, refused only after decoding (4097 is no width
        # for a BMP): the note comes once, before the decoding.
        result = self.run_tool("whole.pgm", "--bmp", "whole.bmp", "-o", "map.sdl")
        self.assert_refused(result, "whole.pgm is 4097 pixels wide", before)
        self.assertEqual(result.stderr.count("whole.pgm is 4097 x 4097 = 16785409 pixels, a large terrain: the BMP "
                                             "will be about 50 MB"), 1, result.stderr)
        # The widest picture the viewer takes converts.
        grey_image("L", [[i % 251 for i in range(32768)]] * 2).save(self.path("widest.png"))
        self.assertEqual(inline_heights(self.convert("widest.png", "--scale", "1"))[:2], (2, 32768))

    def test_bmp_levels_lost_to_whole_heights_are_noted_with_how_to_keep_them(self):
        grey_image("L", [[i * 16 + j for i in range(16)] for j in range(16)]).save(self.path("256.png"))
        grey_image("I;16", [[i * 256 + j for i in range(256)] for j in range(256)]).save(self.path("65536.png"))
        grey_image("L", [[17 * i for i in range(16)]] * 2).save(self.path("16.png"))
        cases = [
            ("256 levels at the default top", ["256.png"], "256.png has 256 levels, and the BMP keeps 31 of them "
             "(whole heights 0 to 30); to keep more, leave out --bmp (inline heights keep every level) or raise "
             "--height, up to 255", 31),
            ("65536 levels at the default top", ["65536.png"], "65536.png has 65536 levels, and the BMP keeps 31",
             31),
            ("65536 levels at the top of a BMP", ["65536.png", "--height", "255"],
             "65536.png has 65536 levels, and the BMP keeps 256 of them (whole heights 0 to 255); to keep more, "
             "leave out --bmp (inline heights keep every level)\n", 256),
            ("256 levels at the top of a BMP", ["256.png", "--height", "255"], None, 256),
            ("16 levels at the default top", ["16.png"], None, 16),
        ]
        for name, arguments, message, kept in cases:
            with self.subTest(name):
                result = self.run_tool(*(arguments + ["--bmp", "hills.bmp", "-o", "map.sdl"]))
                self.assertEqual(result.returncode, 0, result.stderr)
                if message is None:
                    self.assertNotIn("levels", result.stderr)
                else:
                    self.assertIn(message, result.stderr)
                with open(self.path("hills.bmp"), "rb") as image:
                    self.assertEqual(len(set(image.read()[54:])), kept)


if __name__ == "__main__":
    unittest.main()
