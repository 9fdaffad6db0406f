#!/usr/bin/env python3
"""`vortel-pack create` checked from outside: the reference zstd tool must
decode its frame, the header bytes, entries and trailer must be as the
launcher expects, and bad input must fail cleanly without an output file."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
import payloads  # noqa: E402
from payloads import DECODE_ERROR, HEADER_ERROR, entries_payload, entry, frame  # noqa: E402

PACK = sys.argv[1]


def write(root, relative, data):
    path = os.path.join(root, *relative.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def parse_entries(content):
    """Entries of decompressed content: [(name, data, stored checksum)]."""
    entries, pos = [], 0
    while True:
        end = pos
        while content[end:end + 2] != b"\0\0":
            end += 2
        name = content[pos:end].decode("utf-16-le")
        pos = end + 2
        if not name:
            return entries, content[pos:]
        size, crc = struct.unpack_from("<QI", content, pos)
        pos += 12
        entries.append((name, content[pos:pos + size], crc))
        pos += size


class PackCli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vortel-pack-test-")
        self.app = os.path.join(self.tmp, "app")
        os.makedirs(self.app)
        self.out = os.path.join(self.tmp, "out.payload")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def pack(self, *extra, main="Main.exe"):
        return harness.run(PACK, "create", self.app, "--main", main, "--output", self.out, "--level", "3", *extra)

    def test_payload_is_what_the_launcher_reads(self):
        files = {
            "Main.exe": b"MZ" + bytes(range(256)) * 100,
            "a.dll": b"library",
            "a.txt": b"before the folder a",
            "a/b.txt": b"in the folder a",
            "data/empty.bin": b"",
            "data/sub/deep/x.txt": b"x" * 70000,
            "data/\u00e9t\u00e9.txt": b"summer",
            "Zed.txt": b"upper case sorts first",
        }
        for name, data in files.items():
            write(self.app, name, data)
        status, out, err = self.pack()
        self.assertEqual((status, err), (0, b""))
        with open(self.out, "rb") as f:
            payload = f.read()
        self.assertEqual(payload[:3], b"ZUL")
        # Frames the index lists, each on its own decoding to its content
        # size, with that size in its header (single segment).
        frames = payloads.frame_index(payload)
        self.assertIsNotNone(frames)
        for offset, compressed, content_bytes, _ in frames:
            self.assertEqual(payload[offset:offset + 4], b"\x28\xb5\x2f\xfd")
            self.assertTrue(payload[offset + 4] & 0x20, "single segment")
            alone = subprocess.run(["zstd", "-d", "-c", "-q"], input=payload[offset:offset + compressed],
                                   capture_output=True, check=True).stdout
            self.assertEqual(len(alone), content_bytes)
        self.assertEqual(payload[-15:-8], b"\0" * 7)
        self.assertEqual(struct.unpack("<Q", payload[-8:])[0], len(payload) - 8)
        content = subprocess.run(["zstd", "-d", "-c", "-q"], input=payload[3:-15], capture_output=True,
                                 check=True).stdout
        entries, rest = parse_entries(content)
        self.assertEqual(rest, b"")
        # By UTF-16 units: "." (0x2E) before "\\" (0x5C).
        expected_order = ["Main.exe", "Zed.txt", "a.dll", "a.txt", "a\\b.txt", "data\\empty.bin", "data\\sub\\deep\\x.txt",
                          "data\\\u00e9t\u00e9.txt"]
        self.assertEqual([e[0] for e in entries], expected_order)
        for name, data, crc in entries:
            self.assertEqual(data, files[name.replace("\\", "/")], name)
            self.assertEqual(crc, zlib.crc32(data) or 1, name)

        # The same folder gives the same bytes, whatever the thread count.
        os.rename(self.out, self.out + ".first")
        self.assertEqual(self.pack("--threads", "1")[0], 0)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), payload)

        status, out, err = harness.run(PACK, "list", self.out)
        self.assertEqual(status, 0, err)
        lines = out.decode("utf-8").splitlines()
        self.assertEqual(lines[0], "%d %08x Main.exe" % (len(files["Main.exe"]), zlib.crc32(files["Main.exe"])))
        self.assertEqual(lines[5], "0 00000001 data\\empty.bin")

    def test_a_wide_and_deep_folder_is_packed_whole_and_in_order(self):
        # More folders than the threads that list them, folders named as
        # files beside them ("t03" and "t03.txt": "." sorts before "\\"),
        # the main program below the top, an empty folder deep down, and a
        # file over the size read in one piece.
        rng = __import__("random").Random(7)
        files = {"bin/App.exe": b"MZ" + rng.randbytes(3000), "readme.txt": b"top"}
        for t in range(12):
            files["t%02d.txt" % t] = b"beside %d" % t
            files["t%02d_z" % t] = b""
            for sub in range(5):
                for f in range(7):
                    files["t%02d/s%d/f%d.bin" % (t, sub, f)] = rng.randbytes(rng.choice([0, 1, 90, 5000]))
        files["t07/s3/big.bin"] = rng.randbytes((1 << 20) + 17)
        for name, data in files.items():
            write(self.app, name, data)
        os.makedirs(os.path.join(self.app, "t05", "s2", "empty", "deeper"))
        status, out, err = self.pack(main="bin/App.exe")
        self.assertEqual((status, err), (0, b""))
        status, out, err = harness.run(PACK, "list", self.out)
        self.assertEqual(status, 0, err)
        names = ["bin/App.exe"] + sorted((n for n in files if n != "bin/App.exe"), key=lambda n: n.replace("/", "\\"))
        expected = ["%d %08x %s" % (len(files[n]), zlib.crc32(files[n]) or 1, n.replace("/", "\\")) for n in names]
        expected.append("0 -------- t05\\s2\\empty\\deeper\\")
        self.assertEqual(out.decode("utf-8").splitlines(), expected)

    def test_frames_of_small_files_stay_within_their_bound(self):
        # More than one frame's worth of files too small for frames of
        # their own: each frame ends before the file that would take it
        # past 16 MiB (readers refuse more), and the payload verifies.
        rng = __import__("random").Random(16)
        write(self.app, "Main.exe", b"MZ")
        for n in range(7):
            write(self.app, "lib/part%d.bin" % n, rng.randbytes((3 << 20) + n))
        status, out, err = self.pack()
        self.assertEqual((status, err), (0, b""))
        with open(self.out, "rb") as f:
            frames = payloads.frame_index(f.read())
        self.assertGreater(len(frames), 1)
        self.assertLessEqual(max(content for _, _, content, _ in frames), 16 << 20)
        self.assertEqual(harness.run(PACK, "verify", self.out)[0], 0)

    def test_names_beyond_ascii_in_arguments(self):
        app = os.path.join(self.tmp, "\u00e9t\u00e9 app")
        os.rename(self.app, app)
        self.app = app
        write(self.app, "\u00e9di\u00e7\u00e3o.exe", b"MZ")
        write(self.app, "\U0001F600/x.txt", b"x")
        self.out = os.path.join(self.tmp, "\u00fcber.payload")
        status, _, err = self.pack(main="\u00e9di\u00e7\u00e3o.exe")
        self.assertEqual(status, 0, err)
        status, out, err = harness.run(PACK, "list", self.out)
        self.assertEqual(status, 0, err)
        self.assertEqual([l.split(" ", 2)[2] for l in out.decode("utf-8").splitlines()],
                         ["\u00e9di\u00e7\u00e3o.exe", "\U0001F600\\x.txt"])

    def test_main_in_a_subfolder_comes_first(self):
        # As Windows users write it too: a backslash, another case; the
        # entry is named as the folder has it.
        write(self.app, "a.txt", b"a")
        write(self.app, "Bin/Run.exe", b"MZ")
        for main in ("Bin/Run.exe", "Bin\\Run.exe", "bin\\run.EXE"):
            with self.subTest(main=main):
                self.assertEqual(self.pack(main=main)[:1], (0,))
                status, out, _ = harness.run(PACK, "list", self.out)
                self.assertEqual(out.decode().splitlines()[0].split(" ", 2)[2], "Bin\\Run.exe")
        self.assertEqual(self.pack(main="bin\\none.exe")[0], 1)

    def test_bad_input_fails_without_output(self):
        write(self.app, "Main.exe", b"MZ")
        long_name = "d" * 200 + "/" + "e" * 200 + "/" + "f" * 200 + "/" + "g" * 200 + "/" + "h" * 200 + "/" + "i" * 100
        cases = [
            ("missing main", lambda: None, "Nope.exe", "main program is missing"),
            ("main is a folder", lambda: os.makedirs(os.path.join(self.app, "dir.exe")), "dir.exe",
             "main program is missing"),
            ("main outside the folder", lambda: None, "../x.exe", "--main must name a file inside the folder"),
        ]
        # Such names only exist on Linux: Windows file names cannot hold these
        # characters, and Wine shows over-long Unix paths differently.
        if not harness.WINDOWS:
            cases += [
                ("name over 1023 units", lambda: write(self.app, long_name, b"x"), "Main.exe",
                 "file name longer than 1023 UTF-16 units"),
                ("name Windows refuses", lambda: write(self.app, "what?.txt", b"x"), "Main.exe",
                 "file name cannot be used on Windows"),
                ("colon in a name", lambda: write(self.app, "a:b", b"x"), "Main.exe",
                 "file name cannot be used on Windows"),
            ]
            # Names Windows takes for devices or shortens, and the launcher's own.
            for name in ["NUL", "nul.txt", "com1.log", "LPT1", "PRN", "nul .txt", "lib/aux.dll", "dup.", "sp ",
                         "dir./x", "~vortel-onefile.record"]:
                cases.append(("name " + name, lambda name=name: write(self.app, name, b"x"), "Main.exe",
                              "file name cannot be used on Windows"))
            # Pairs Windows would keep as one file: both are named.
            for a, b in [("Data.txt", "data.txt"), ("lib/X.dll", "LIB/x.dll"), ("\u00e9t\u00e9", "\u00c9T\u00c9"),
                         ("main.exe", "Main.exe"), ("a", "A/b")]:
                cases.append(("pair %s %s" % (a, b),
                              lambda a=a, b=b: (write(self.app, a, b"1"), write(self.app, b, b"2")), "Main.exe",
                              "two files would be one on Windows"))
                cases[-1] += ((a, b),)
            cases.append(("name not UTF-8", lambda: write(self.app, "bad\udcff.txt", b"x"), "Main.exe",
                          "file name is not valid UTF-8"))
            if os.geteuid() != 0:
                cases.append(("unreadable file", lambda: (write(self.app, "locked", b"x"),
                              os.chmod(os.path.join(self.app, "locked"), 0)), "Main.exe", "cannot open"))
        for label, prepare, main, message, *named in cases:
            with self.subTest(label):
                # Each case starts clean: what one failing case left behind
                # must not fail the next ones.
                for name in os.listdir(self.tmp):
                    path = os.path.join(self.tmp, name)
                    shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
                write(self.app, "Main.exe", b"MZ")
                prepare()
                status, out, err = self.pack(main=main)
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith(b"Error, " + message.encode()), err)
                self.assertEqual(err.count(b"\n"), 1, err)
                for name in (named[0] if named else ()):
                    self.assertIn(os.path.join(self.app, *name.split("/")).encode(), err)
                self.assertEqual(os.listdir(self.tmp), ["app"])


class VerifyExtract(unittest.TestCase):
    FILES = {"Main.exe": b"MZ" + bytes(range(256)) * 400, "lib/a.dll": os.urandom(50000), "data/empty.bin": b"",
             "data/x.txt": b"text " * 3000}

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vortel-verify-test-")
        self.app = os.path.join(self.tmp, "app")
        for name, data in self.FILES.items():
            write(self.app, name, data)
        self.good = os.path.join(self.tmp, "good.payload")
        status, _, err = harness.run(PACK, "create", self.app, "--main", "Main.exe", "--output", self.good,
                                     "--level", "3")
        self.assertEqual(status, 0, err)
        with open(self.good, "rb") as f:
            self.payload = f.read()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def file_with(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_verify_good_and_damaged_payloads(self):
        status, out, err = harness.run(PACK, "verify", self.good)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, b"ok: 4 entries, %d bytes, payload %d bytes\n"
                         % (sum(len(d) for d in self.FILES.values()), len(self.payload)))

        def flipped(offset, bit=0):
            damaged = bytearray(self.payload)
            damaged[offset] ^= 1 << bit
            return bytes(damaged)

        frame_end = len(self.payload) - 15
        trailer_wrong = self.payload[:-1] + bytes([self.payload[-1] ^ 1])
        large_window = b"ZUL" + subprocess.run(
            ["zstd", "-q", "-c", "-3", "--no-check", "--zstd=wlog=28"], input=entry("a", b"x" * 100) + b"\0\0",
            capture_output=True, check=True).stdout
        large_window += b"\0" * 7 + struct.pack("<Q", len(large_window) + 15 - 8)
        frames = payloads.frame_index(self.payload)
        index_at = frames[-1][0] + frames[-1][1]

        def index_says(content_bytes):
            """The index, checksum and all, saying the first frame holds content_bytes."""
            damaged = bytearray(self.payload)
            struct.pack_into("<I", damaged, index_at + 16 + 4, content_bytes)
            count = len(frames)
            crc = zlib.crc32(bytes(damaged[index_at + 8:index_at + 16 + 9 * count]))
            struct.pack_into("<I", damaged, index_at + 16 + 9 * count, crc)
            return bytes(damaged)

        cases = [
            ("index with a wrong content size", index_says(frames[0][2] + 1), DECODE_ERROR),
            ("index damaged", flipped(index_at + 9, 0), DECODE_ERROR),
            ("frame descriptor bit", flipped(7, 2), DECODE_ERROR),
            ("window descriptor bit", flipped(8, 7), DECODE_ERROR),
            ("bit in the middle of the frame", flipped(frame_end // 2, 3), DECODE_ERROR),
            ("bit in the last block", flipped(frame_end - 3, 1), DECODE_ERROR),
            ("cut short", self.payload[:frame_end // 2], DECODE_ERROR),
            ("trailer cut off", self.payload[:-15], DECODE_ERROR),
            ("wrong trailer length", trailer_wrong, DECODE_ERROR),
            ("window over 128 MiB", large_window, DECODE_ERROR),
            ("unsafe name", entries_payload([("Main.exe", b"MZ"), ("..\\x", b"x")]), DECODE_ERROR),
            ("device name", entries_payload([("Main.exe", b"MZ"), ("nul.txt", b"x")]), DECODE_ERROR),
            ("names one file", entries_payload([("Main.exe", b"MZ"), ("a", b"1"), ("A", b"2")]), DECODE_ERROR),
            ("a file, then a folder of that name",
             entries_payload([("Main.exe", b"MZ"), ("a", b"1"), ("A\\b", b"2")]), DECODE_ERROR),
            ("a folder, then a file of that name",
             entries_payload([("Main.exe", b"MZ"), ("d/x", b"1"), ("D", b"2")]), DECODE_ERROR),
            ("a character Windows refuses", entries_payload([("Main.exe", b"MZ"), ("a?b", b"x")]), DECODE_ERROR),
            ("wrong CRC", entries_payload([("Main.exe", b"MZ", 1234)]), DECODE_ERROR),
            ("checksum 0", entries_payload([("Main.exe", b"MZ", 0)]), DECODE_ERROR),
            ("no terminator", b"ZUL" + frame(entry("Main.exe", b"MZ")), DECODE_ERROR),
            ("empty file", b"", HEADER_ERROR),
            ("wrong magic", b"ZUM" + self.payload[3:], HEADER_ERROR),
        ]
        for label, data, report in cases:
            with self.subTest(label):
                status, out, err = harness.run(PACK, "verify", self.file_with("bad.payload", data))
                self.assertEqual((status, out, err), (2, b"", report))
                # list reads names only; verify is the one that checks data.
                out_dir = os.path.join(self.tmp, "out")
                status, out, err = harness.run(PACK, "extract", self.file_with("bad.payload", data), out_dir)
                self.assertEqual((status, out, err), (2, b"", report))
                self.assertFalse(os.path.exists(out_dir))

    def test_extract_gives_the_folder_back(self):
        out_dir = os.path.join(self.tmp, "out")
        status, out, err = harness.run(PACK, "extract", self.good, out_dir)
        self.assertEqual((status, err), (0, b""), out)
        for name, data in self.FILES.items():
            with open(os.path.join(out_dir, *name.split("/")), "rb") as f:
                self.assertEqual(f.read(), data, name)
        # Existing files stay unless --force; nothing is written then.
        with open(os.path.join(out_dir, "data", "x.txt"), "wb") as f:
            f.write(b"mine")
        os.remove(os.path.join(out_dir, "lib", "a.dll"))
        status, out, err = harness.run(PACK, "extract", self.good, out_dir)
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith(b"Error, ") and b"--force" in err, err)
        self.assertFalse(os.path.exists(os.path.join(out_dir, "lib", "a.dll")))
        with open(os.path.join(out_dir, "data", "x.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mine")
        status, _, err = harness.run(PACK, "extract", self.good, out_dir, "--force")
        self.assertEqual((status, err), (0, b""))
        with open(os.path.join(out_dir, "data", "x.txt"), "rb") as f:
            self.assertEqual(f.read(), self.FILES["data/x.txt"])

    def test_empty_folders_are_listed_verified_and_extracted(self):
        for empty in ("logs", "cache/deep/er"):
            os.makedirs(os.path.join(self.app, empty))
        payload = os.path.join(self.tmp, "folders.payload")
        status, _, err = harness.run(PACK, "create", self.app, "--main", "Main.exe", "--output", payload)
        self.assertEqual(status, 0, err)
        status, out, _ = harness.run(PACK, "list", payload)
        self.assertTrue(out.endswith(b"0 -------- cache\\deep\\er\\\n0 -------- logs\\\n"), out)
        status, out, _ = harness.run(PACK, "verify", payload)
        self.assertEqual(status, 0, out)
        out_dir = os.path.join(self.tmp, "folders-out")
        status, out, err = harness.run(PACK, "extract", payload, out_dir)
        self.assertEqual(status, 0, err)
        self.assertIn(b", 2 empty folders", out)
        for empty in ("logs", "cache/deep/er"):
            self.assertEqual(os.listdir(os.path.join(out_dir, *empty.split("/"))), [])
        # The list is part of what verify checks: damage there is damage.
        with open(payload, "rb") as f:
            data = bytearray(f.read())
        at = data.index(b"ZULD")
        data[at + 10] ^= 1  # inside a folder's name, under the list's CRC-32
        self.assertEqual(harness.run(PACK, "verify", self.file_with("damaged-list.payload", bytes(data)))[0], 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
