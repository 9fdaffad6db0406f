#!/usr/bin/env python3
"""The unpacking pass on real files under Wine, through unpack_probe.

Checks what is written, what is left alone (by modification times), the
repair of changed files, and each failure with its exact report."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from payloads import DECODE_ERROR, entries_payload  # noqa: E402

PROBE, HOLD = sys.argv[1], sys.argv[2]

FILES = [
    ("app.exe", b"MZ" + bytes(range(256)) * 300),
    ("lib\\a.dll", b"library a" * 5000),
    ("lib\\b.dll", b"library b"),
    ("data\\deep\\x\\y.txt", b"deep data"),
    ("empty.txt", b""),
]


class Unpack(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="vortel-unpack-")
        self.target = os.path.join(self.base, "target")
        self.payload_file = os.path.join(self.base, "p.payload")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.target, *name.split("\\"))

    def unpack(self, entries=None, payload=None, target=None):
        with open(self.payload_file, "wb") as f:
            f.write(payload if payload is not None else entries_payload(entries))
        return harness.run(PROBE, harness.winpath(self.payload_file), harness.winpath(target or self.target))

    def contents(self, entries):
        for e in entries:
            with open(self.path(e[0]), "rb") as f:
                self.assertEqual(f.read(), e[1], e[0])

    def times(self):
        found = {}
        for folder, _, files in os.walk(self.target):
            for name in files:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, self.target)] = os.stat(path).st_mtime_ns
        return found

    def test_first_pass_writes_second_pass_touches_nothing(self):
        status, out, err = self.unpack(FILES)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, b"child " + harness.winpath(self.path("app.exe")).encode() + b"\n")
        self.contents(FILES)
        before = self.times()
        time.sleep(0.05)
        status, out2, _ = self.unpack(FILES)
        self.assertEqual((status, out2), (0, out))  # the child path even though app.exe was skipped
        after = self.times()
        # An empty file never has a usable checksum, so it alone is rewritten.
        del before["empty.txt"], after["empty.txt"]
        self.assertEqual(after, before)

    def test_changed_and_missing_files_are_repaired_others_left_alone(self):
        self.assertEqual(self.unpack(FILES)[0], 0)
        with open(self.path("lib\\a.dll"), "wb") as f:
            f.write(b"shorter")                      # other length
        with open(self.path("lib\\b.dll"), "wb") as f:
            f.write(b"LIBRARY B")                    # same length
        open(self.path("data\\deep\\x\\y.txt"), "wb").close()  # emptied
        os.remove(self.path("app.exe"))
        shutil.rmtree(self.path("data\\deep"))
        with open(os.path.join(self.target, "mine.txt"), "wb") as f:
            f.write(b"not in the payload")
        status, _, err = self.unpack(FILES)
        self.assertEqual((status, err), (0, b""))
        self.contents(FILES)
        with open(os.path.join(self.target, "mine.txt"), "rb") as f:
            self.assertEqual(f.read(), b"not in the payload")

    def test_entry_stored_with_checksum_zero_is_always_written(self):
        entries = [("app.exe", b"MZ"), ("zero.bin", b"abc", 0)]
        for _ in range(2):
            self.assertEqual(self.unpack(entries)[0], 0)
            self.contents(entries)
            os.remove(self.path("zero.bin"))

    def test_file_held_open_without_write_sharing(self):
        self.assertEqual(self.unpack(FILES)[0], 0)
        held = self.path("lib\\a.dll")
        with open(held, "wb") as f:
            f.write(b"changed while in use")
        holder = harness.start(HOLD, harness.winpath(held))
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            status, out, err = self.unpack(FILES)
        finally:
            holder.communicate(timeout=60)
        self.assertEqual(status, 2)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"Error, failed to open '" + harness.winpath(held).encode() + b"' for writing.\n")
        with open(held, "rb") as f:
            self.assertEqual(f.read(), b"changed while in use")
        self.contents(FILES[:1])

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_write_failure_on_a_full_disk_then_repair(self):
        mount = os.path.join(self.base, "small")
        os.makedirs(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount], check=True)
        try:
            target = os.path.join(mount, "target")
            filler = os.path.join(mount, "filler")
            with open(filler, "wb") as f:
                f.write(b"\0" * (700 * 1024))
            big = os.urandom(600 * 1024)
            entries = [("app.exe", b"MZ"), ("big.bin", big)]
            status, out, err = self.unpack(entries, target=target)
            self.assertEqual((status, out), (2, b""))
            self.assertTrue(err.startswith(b"Error, couldn't unpack file to target path. ([Error 112] "), err)
            # The system's text is printed as it comes, its CR LF before the ")".
            self.assertTrue(err.endswith(b"\r\n)\n"), err)
            self.assertLess(os.path.getsize(os.path.join(target, "big.bin")), len(big))
            os.remove(filler)
            self.assertEqual(self.unpack(entries, target=target)[0], 0)
            with open(os.path.join(target, "big.bin"), "rb") as f:
                self.assertEqual(f.read(), big)
        finally:
            subprocess.run(["umount", mount], check=True)

    def test_unsafe_names_are_malformed(self):
        names = ["..\\evil.txt", "a\\..\\..\\evil.txt", "C:\\evil.txt", "C:evil.txt", "\\evil.txt", "/evil.txt",
                 "\\\\?\\C:\\evil.txt", "\\\\.\\evil.txt", "app.exe:stream", "a\\\\evil.txt", ".\\evil.txt",
                 "a/../../evil.txt", "evil\\"]
        drive_c = os.path.join(os.environ.get("WINEPREFIX", "/nonexistent"), "drive_c")
        for name in names:
            with self.subTest(name):
                shutil.rmtree(self.target, ignore_errors=True)
                status, out, err = self.unpack([("app.exe", b"MZ"), (name, b"evil")])
                self.assertEqual((status, out, err), (2, DECODE_ERROR, b""))
                self.assertEqual(sorted(os.listdir(self.base)), ["p.payload", "target"])
                self.assertEqual(os.listdir(self.target), ["app.exe"])
                self.assertFalse(os.path.exists(os.path.join(drive_c, "evil.txt")))

    def test_entry_path_over_capacity_is_fatal_before_writing(self):
        # 3500 units of target directory and a 700-unit name pass 4096.
        target = os.path.join(self.base, *(["d" * 250] * 14))
        status, out, err = self.unpack([("n" * 700, b"x")], target=target)
        self.assertEqual((status, out, err), (3, b"", b"Error, the entry path does not fit its buffer.\n"))
        self.assertEqual(sorted(os.listdir(self.base)), ["p.payload"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
