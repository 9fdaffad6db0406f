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

    def partials(self):
        # The journal of a failed pass stays for the next start.
        return [os.path.join(d, n) for d, _, files in os.walk(self.base) for n in files
                if "~vortel" in n and n != "~vortel-onefile.journal"]

    def test_data_that_does_not_match_its_checksum_is_never_installed(self):
        # A stored checksum of 0 matches no data either.
        for bad in [("lib\\a.dll", b"new library", 0x12345678), ("lib\\a.dll", b"new library", 0)]:
            with self.subTest(bad[2]):
                shutil.rmtree(self.target, ignore_errors=True)
                self.assertEqual(self.unpack(FILES)[0], 0)
                status, out, err = self.unpack([FILES[0], bad, FILES[2]])
                self.assertEqual((status, out, err), (2, DECODE_ERROR, b""))
                self.contents(FILES)  # the old file stays whole
                self.assertEqual(self.partials(), [])

    def test_stale_files_are_replaced_whole(self):
        self.assertEqual(self.unpack(FILES)[0], 0)
        # Longer than the entry, same length, a link to a file outside.
        with open(self.path("lib\\b.dll"), "wb") as f:
            f.write(b"library b, but much longer than it should be")
        with open(self.path("data\\deep\\x\\y.txt"), "wb") as f:
            f.write(b"DEEP DATA")
        outside = os.path.join(self.base, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"must stay")
        os.remove(self.path("lib\\a.dll"))
        os.symlink(outside, self.path("lib\\a.dll"))
        status, _, err = self.unpack(FILES)
        self.assertEqual((status, err), (0, b""))
        self.contents(FILES)
        self.assertFalse(os.path.islink(self.path("lib\\a.dll")))
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"must stay")
        self.assertEqual(self.partials(), [])

    def test_leftover_partial_file_and_planted_link_under_its_name(self):
        os.makedirs(self.path("lib"))
        outside = os.path.join(self.base, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"must stay")
        os.symlink(outside, self.path("lib\\~vortel-onefile.partial"))
        with open(os.path.join(self.target, "~vortel-onefile.partial"), "wb") as f:
            f.write(b"left by a killed pass")
        status, _, err = self.unpack(FILES)
        self.assertEqual((status, err), (0, b""))
        self.contents(FILES)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"must stay")
        self.assertEqual(self.partials(), [])

    def test_files_found_in_a_folder_the_pass_made(self):
        # The pass writes straight under the entries' names in a folder it
        # made; a file another program put there meanwhile is checked as in
        # any folder: kept when it holds the entry's data, replaced whole
        # when not, and a link there is never written through.
        big = bytes(range(256)) * 8192  # 2 MiB: more than one chunk
        entries = [("app.exe", b"MZ" + b"a" * 300), ("big.bin", big), ("small.txt", b"small"), ("link.txt", b"l")]
        outside = os.path.join(self.base, "outside.txt")
        cases = [
            ("the entries' data", {"small.txt": b"small", "big.bin": big}, ["small.txt", "big.bin"]),
            ("other data, same sizes", {"small.txt": b"SMALL", "big.bin": big[::-1]}, []),
            ("other sizes", {"small.txt": b"small!", "big.bin": big[:100]}, []),
        ]
        for label, planted, kept in cases:
            with self.subTest(label):
                shutil.rmtree(self.target, ignore_errors=True)
                go = os.path.join(self.base, "go")
                if os.path.exists(go):
                    os.remove(go)
                with open(self.payload_file, "wb") as f:
                    f.write(entries_payload(entries))
                with open(outside, "wb") as f:
                    f.write(b"must stay")
                probe = harness.start(PROBE, harness.winpath(self.payload_file), harness.winpath(self.target),
                                      "planted", harness.winpath(go))
                self.assertEqual(harness.fold(probe.stdout.readline()), b"made\n")
                harness.write_files(self.target, planted)
                os.symlink(outside, self.path("link.txt"))
                for name in planted:
                    os.utime(self.path(name), ns=(10**18, 10**18))
                open(go, "w").close()
                out, err = probe.communicate(timeout=120)
                status = probe.returncode
                self.assertEqual((status, err), (0, b""))
                self.contents(entries)
                self.assertFalse(os.path.islink(self.path("link.txt")))
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), b"must stay")
                rewritten = [n for n in planted if os.stat(self.path(n)).st_mtime_ns != 10**18]
                self.assertEqual(sorted(rewritten), sorted(set(planted) - set(kept)))
                self.assertEqual(self.partials(), [])

    def test_a_file_of_another_size_is_replaced_without_being_read(self):
        # 4 GiB and a few bytes, sparse: no disk use. Reading it would take
        # seconds; its size alone says it is changed.
        self.assertEqual(self.unpack(FILES)[0], 0)
        with open(self.path("lib\\b.dll"), "wb") as f:
            f.truncate((4 << 30) + 3)
        status, _, err = self.unpack(FILES)
        self.assertEqual((status, err), (0, b""))
        self.contents(FILES)

    def test_slash_separates_folders_like_backslash(self):
        entries = [("app.exe", b"MZ"), ("new/sub/x.dll", b"x"), ("new\\y.dll", b"y")]
        status, out, err = self.unpack(entries)
        self.assertEqual((status, err), (0, b""))
        self.contents([("new\\sub\\x.dll", b"x"), ("new\\y.dll", b"y")])
        self.assertEqual(self.unpack(entries)[0], 0)

    def test_entry_size_needing_all_64_bits(self):
        # 2^32 + 5 announced, 5 bytes there: the stream runs dry.
        status, out, err = self.unpack([("app.exe", b"MZ"), ("big.bin", b"12345", None, (1 << 32) + 5)])
        self.assertEqual((status, out, err), (2, DECODE_ERROR, b""))
        self.assertFalse(os.path.exists(self.path("big.bin")))
        self.assertEqual(self.partials(), [])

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
    def test_nearly_full_disk_fails_cleanly_or_completes(self):
        mount = os.path.join(self.base, "small")
        os.makedirs(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount], check=True)
        try:
            target = os.path.join(mount, "target")
            filler = os.path.join(mount, "filler")
            big = os.urandom(300 * 1024)
            entries = [("app.exe", b"MZ"), ("big.bin", big), ("small.bin", b"s" * 40000)]
            failed = completed = 0
            # From ample room to almost none: every start either reports the
            # write and leaves no partial file, or completes every file.
            for filler_kib in (100, 500, 640, 680, 700, 720, 760, 900, 1000):
                with self.subTest(filler_kib):
                    shutil.rmtree(target, ignore_errors=True)
                    with open(filler, "wb") as f:
                        f.write(b"\0" * (filler_kib * 1024))
                    status, out, err = self.unpack(entries, target=target)
                    os.remove(filler)
                    if status == 0:
                        completed += 1
                        self.assertEqual((out.split(b" ")[0], err), (b"child", b""))
                        self.contents_in(target, entries)
                    else:
                        failed += 1
                        self.assertEqual((status, out), (2, b""))
                        self.assertTrue(err.startswith(b"Error, couldn't unpack file to target path. ([Error 112] ")
                                        or err.startswith(b"Error, failed to open '"), err)
                        left = [n for _, _, files in os.walk(target) for n in files] if os.path.exists(target) else []
                        for name in left:
                            self.assertNotIn("~vortel", name)
                        self.contents_in(target, [e for e in entries if e[0] in left])
                        # With room again the next start repairs everything.
                        self.assertEqual(self.unpack(entries, target=target)[0], 0)
                        self.contents_in(target, entries)
            self.assertGreater(failed, 0)
            self.assertGreater(completed, 0)
        finally:
            subprocess.run(["umount", mount], check=True)

    def unpack_on(self, processors, payload, target):
        """(status, output, errors, files left) of a pass confined to
        processors ("0" is one: no writer threads), or on every one."""
        shutil.rmtree(target, ignore_errors=True)
        with open(self.payload_file, "wb") as f:
            f.write(payload)
        confine = ["taskset", "-c", processors] if processors else []
        proc = subprocess.run(confine + harness.PREFIX + [PROBE, harness.winpath(self.payload_file),
                                                          harness.winpath(target)], capture_output=True, timeout=120)
        left = sorted(os.path.relpath(os.path.join(d, n), target) for d, _, names in os.walk(target) for n in names)
        return proc.returncode, harness.fold(proc.stdout), harness.fold(proc.stderr), left

    def test_the_written_on_threads_report_as_one_thread_does(self):
        # Small files of folders the pass makes are written on several
        # threads; what the pass reports, and leaves, is what a pass on one
        # processor reports and leaves, wherever the payload is damaged.
        rng = __import__("random").Random(5)
        files = [("app.exe", b"MZ" + rng.randbytes(100))] + [
            ("d%02d\\f%03d.bin" % (i % 8, i), rng.randbytes(rng.randrange(1, 3000))) for i in range(400)]
        content = b"".join(__import__("payloads").entry(*e) for e in files) + b"\0\0"
        cut_at = content.index(b"f250.bin".decode().encode("utf-16-le")) + 40
        cases = [
            ("whole", entries_payload(files)),
            ("checksum wrong at the second entry", entries_payload(
                [files[0], files[1] + (1,)] + files[2:])),
            ("checksum wrong at entry 300", entries_payload(files[:300] + [files[300] + (1,)] + files[301:])),
            ("cut inside entry 250", __import__("payloads").payload(content[:cut_at])),
        ]
        for label, payload in cases:
            with self.subTest(label):
                alone = self.unpack_on("0", payload, self.target)
                threads = self.unpack_on(None, payload, self.target)
                self.assertEqual(threads, alone)
                if label == "whole":
                    self.assertEqual(alone[0], 0, alone)
                    self.contents(files)
                else:
                    self.assertEqual((alone[0], alone[1] + alone[2], alone[3]), (2, DECODE_ERROR, []))

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_a_disk_that_fills_under_the_writer_threads(self):
        # The disk fills while several threads write: one report of a
        # file that did not fit, and nothing of the pass left, as on one.
        mount = os.path.join(self.base, "small")
        os.makedirs(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600k", "tmpfs", mount], check=True)
        try:
            files = [("app.exe", b"MZ")] + [("d%d\\f%03d.bin" % (i % 4, i), os.urandom(2000)) for i in range(300)]
            for processors in ("0", None):
                with self.subTest(processors=processors):
                    status, out, err, left = self.unpack_on(processors, entries_payload(files),
                                                            os.path.join(mount, "target"))
                    self.assertEqual((status, out, left), (2, b"", []), err)
                    self.assertRegex(err, rb"^Error, couldn't unpack file to target path\. \(\[Error 112\] [^\n]*"
                                          rb"\): '[^\n]*f\d{3}\.bin'\n$")
        finally:
            subprocess.run(["umount", mount], check=True)

    def contents_in(self, target, entries):
        for e in entries:
            with open(os.path.join(target, *e[0].split("\\")), "rb") as f:
                self.assertEqual(f.read(), e[1], e[0])

    def test_unsafe_names_are_malformed(self):
        names = ["..\\evil.txt", "a\\..\\..\\evil.txt", "C:\\evil.txt", "C:evil.txt", "\\evil.txt", "/evil.txt",
                 "\\\\?\\C:\\evil.txt", "\\\\.\\evil.txt", "app.exe:stream", "a\\\\evil.txt", ".\\evil.txt",
                 "a/../../evil.txt", "evil\\",
                 # Devices, and names Windows would shorten into another.
                 "NUL", "nul.txt", "COM1", "com1.log", "LPT1", "PRN", "nul .txt", "lib\\aux.dll", "CONOUT$",
                 "dup.", "sp ", "dir.\\x", "~vortel-onefile.partial",
                 # Names that are one file for Windows with an earlier entry.
                 "APP.EXE", "App.exe", "lib\\A.DLL", "LIB\\a.dll", "lib/a.dll",
                 # A folder where an earlier entry is a file, or the reverse;
                 # characters Windows refuses.
                 "app.exe\\evil.txt", "LIB", "what?.txt", "a|b"]
        drive_c = os.path.join(os.environ.get("WINEPREFIX", "/nonexistent"), "drive_c")
        for name in names:
            with self.subTest(name):
                shutil.rmtree(self.target, ignore_errors=True)
                status, out, err = self.unpack([("app.exe", b"MZ"), ("lib\\a.dll", b"a"), (name, b"evil")])
                self.assertEqual((status, out, err), (2, DECODE_ERROR, b""))
                # The failed pass made the target: what it wrote there goes,
                # and the folders too.
                self.assertEqual(sorted(os.listdir(self.base)), ["p.payload"])
                self.assertFalse(os.path.exists(os.path.join(drive_c, "evil.txt")))
        # Into a folder that was there before: the files written there stay
        # (written whole and verified); those in folders the pass made go.
        os.makedirs(self.target)
        status, out, err = self.unpack([("app.exe", b"MZ"), ("lib\\a.dll", b"a"), ("..\\evil.txt", b"evil")])
        self.assertEqual((status, out, err), (2, DECODE_ERROR, b""))
        # The journal says app.exe is the launcher's, for the next start.
        self.assertEqual(sorted(os.listdir(self.target)), ["app.exe", "~vortel-onefile.journal"])
        self.contents([("app.exe", b"MZ")])

    def test_entry_path_over_capacity_is_fatal_before_writing(self):
        # 3500 units of target directory and a 700-unit name pass 4096.
        target = os.path.join(self.base, *(["d" * 250] * 14))
        status, out, err = self.unpack([("n" * 700, b"x")], target=target)
        self.assertEqual((status, out, err), (3, b"", b"Error, the entry path does not fit its buffer.\n"))
        self.assertEqual(sorted(os.listdir(self.base)), ["p.payload"])

    def test_the_clean_up_never_ends_the_process_on_a_long_path(self):
        # Another start's folder beside a target near the length limit: a
        # sibling of 20 digits (a process id's room) leaves too little room
        # for the launcher's own file names in it. The clean-up, which runs
        # beside the application, leaves it alone instead of ending the
        # process.
        z = len(harness.winpath(self.base)) - len(self.base)
        parent = self.base
        while len(parent) + z < 4055 - 250:
            parent = os.path.join(parent, "p" * 200)
        parent = os.path.join(parent, "q" * (4055 - z - len(parent) - 1))
        sibling = os.path.join(parent, "1" * 20)
        os.makedirs(sibling)
        status, out, err = harness.run(PROBE, "-", harness.winpath(os.path.join(parent, "1")), "others", "x\\{PID}")
        # (Wine's own server may note on standard error that it could not
        # map the long path: the probe itself reports nothing.)
        self.assertEqual((status, out), (0, b"done\n"), err)
        self.assertNotIn(b"Error", err)
        self.assertTrue(os.path.isdir(sibling))

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
