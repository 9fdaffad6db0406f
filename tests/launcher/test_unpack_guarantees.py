#!/usr/bin/env python3
"""What the real launcher guarantees about the files it starts, under Wine.

Damaged payloads, simultaneous starts and killed starts: in every case the
child either runs on files identical to the application folder, which it
checks itself (the echo child's ECHO_VERIFY), or is never started."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from payloads import LAUNCHER_DECODE_ERROR, entries_payload, tiny_program  # noqa: E402

PACK, ECHO, HOLD, START_IN = sys.argv[1:5]
FRAME_START = b"ZUL\x28\xb5\x2f\xfd"


def make_app(folder, files):
    os.makedirs(folder)
    shutil.copy(ECHO, os.path.join(folder, "echo_child.exe"))
    harness.write_files(folder, files)


class Guarantees(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="vortel-guarantees-")
        rng = random.Random(7)
        cls.app = os.path.join(cls.base, "app")
        make_app(cls.app, {
            "lib/x.dll": rng.randbytes(6 << 20),
            "data/text.txt": b"".join(b"line %d of the text\n" % i for i in range(60000)),
            "data/sub/small.bin": b"small",
        })
        cls.list = os.path.join(cls.base, "app.list")
        harness.verify_list(cls.app, cls.list)
        # A big one, so that a pass lasts long enough to be interrupted.
        cls.big_app = os.path.join(cls.base, "big app")
        make_app(cls.big_app, {"data/big%d.bin" % i: rng.randbytes(12 << 20) for i in range(4)})
        cls.big_list = os.path.join(cls.base, "big.list")
        harness.verify_list(cls.big_app, cls.big_list)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.target = os.path.join(self.base, "target")
        shutil.rmtree(self.target, ignore_errors=True)

    def build(self, app, name):
        exe = os.path.join(self.base, name)
        subprocess.run([PACK, "build", app, "--main", "echo_child.exe", "--template", harness.winpath(self.target),
                        "--output", exe, "--level", "3"], check=True)
        return exe

    def env(self, list_path):
        return {"ECHO_VERIFY": harness.winpath(list_path), "ECHO_SHOW_ENV": ""}

    def assert_verified(self, status, out, err, label=""):
        self.assertEqual(status, 0, (label, out, err))
        self.assertIn(b"verify ok\n", out, label)

    def run_as_windows_sees_it(self, exe, env):
        """Runs exe under a Windows parent that writes down the exit code it
        got: under load Wine's server may kill a Unix process that is still
        ending half a second after it let go of the server, and the Linux
        parent then sees signal 9 although the status was already given."""
        status_file = os.path.join(self.base, "status")
        if os.path.exists(status_file):
            os.remove(status_file)
        linux_status, out, err = harness.run(START_IN, harness.winpath(self.base), '"%s"' % harness.winpath(exe),
                                             env=dict(env, START_IN_STATUS_FILE=harness.winpath(status_file)))
        with open(status_file) as f:
            status = int(f.read())
        self.assertIn(linux_status, (status, -9))
        return status, out, err

    def test_single_bit_flips_in_the_frame(self):
        payload = os.path.join(self.base, "flips.payload")
        subprocess.run([PACK, "create", self.app, "--main", "echo_child.exe", "--output", payload, "--level", "3"],
                       check=True)
        exe = self.build(self.app, "flips.exe")
        with open(exe, "rb") as f:
            image = f.read()
        # The executable holds the same payload bytes; its frame lies between
        # the magic and the 15-byte trailer.
        at = image.index(FRAME_START)
        frame_start, frame_end = at + 3, at + os.path.getsize(payload) - 15
        rng = random.Random(11)
        reported = 0
        for _ in range(40):
            position = rng.randrange(frame_start, frame_end)
            bit = rng.randrange(8)
            damaged = bytearray(image)
            damaged[position] ^= 1 << bit
            path = os.path.join(self.base, "flipped.exe")
            with open(path, "wb") as f:
                f.write(damaged)
            shutil.rmtree(self.target, ignore_errors=True)
            label = "frame byte %d bit %d" % (position - frame_start, bit)
            status, out, err = self.run_as_windows_sees_it(path, self.env(self.list))
            if status == 0:
                self.assert_verified(status, out, err, label)
            else:
                reported += 1
                self.assertEqual((status, out + err), (2, LAUNCHER_DECODE_ERROR), label)
        self.assertGreater(reported, 0)

    def test_simultaneous_starts_cold_and_with_a_stale_file(self):
        exe = self.build(self.app, "together.exe")
        for round_ in range(3):
            for stale in (False, True):
                if stale:
                    with open(os.path.join(self.target, "lib", "x.dll"), "r+b") as f:
                        f.write(b"stale")
                else:
                    shutil.rmtree(self.target, ignore_errors=True)
                launchers = [harness.start(exe, env=self.env(self.list)) for _ in range(8)]
                for n, proc in enumerate(launchers):
                    out, err = proc.communicate(timeout=300)
                    status = proc.returncode
                    if harness.not_started_by_wine(status, out, err):
                        # Started again, on its own.
                        status, out, err = harness.run(exe, env=self.env(self.list))
                    self.assert_verified(status, harness.fold(out), harness.fold(err),
                                         "round %d stale %s launcher %d" % (round_, stale, n))

    def assert_names_whole(self, app, label, old=None):
        """Every file under the target is absent or whole (or, where old gives a
        name's earlier content, still that)."""
        for folder, _, names in os.walk(app):
            for name in names:
                original = os.path.join(folder, name)
                relative = os.path.relpath(original, app)
                unpacked = os.path.join(self.target, relative)
                if os.path.exists(unpacked):
                    with open(original, "rb") as a, open(unpacked, "rb") as b:
                        found = b.read()
                        self.assertTrue(found == a.read() or found == (old or {}).get(relative), (label, unpacked))

    def wait_for(self, relative, proc):
        """Polls until relative exists under the target (or the start ended)."""
        path = os.path.join(self.target, *relative.split("/"))
        deadline = time.time() + 60
        while not os.path.exists(path) and proc.poll() is None and time.time() < deadline:
            time.sleep(0.002)

    def kill_at(self, exe, moment):
        proc = harness.start(exe, env=self.env(self.big_list))
        self.wait_for(moment, proc)
        proc.kill()
        # Waited for by its id, not its pipes: killed while starting its
        # child, a Wine process leaves the half-made child hanging with
        # the pipes open (the prefix's server ends it at the close).
        proc.wait(timeout=60)
        proc.stdout.close()
        proc.stderr.close()
        proc.stdin.close()

    # Moments of a pass, by what has appeared in the folder so far; the last
    # falls about when the record of the pass is written.
    COLD_MOMENTS = ["echo_child.exe", "data/big0.bin", "data/big1.bin", "data/big2.bin", "data/big3.bin"]
    UPDATE_MOMENTS = ["data/~vortel-onefile.partial", "data/big3.bin"]

    def test_killed_starts_are_repaired_and_nothing_is_trusted_too_early(self):
        exe = self.build(self.big_app, "killed.exe")
        record = os.path.join(self.target, "~vortel-onefile.record")
        for moment in self.COLD_MOMENTS:
            # A cold pass writes into folders it made, under the files' own
            # names: a kill can leave one cut short, but then no record, and
            # the next start checks every file.
            shutil.rmtree(self.target, ignore_errors=True)
            self.kill_at(exe, moment)
            if os.path.exists(record):
                self.assert_names_whole(self.big_app, "record after a kill once %s appeared" % moment)
            status, out, err = harness.run(exe, env=self.env(self.big_list))
            self.assert_verified(status, out, err, "after a kill once %s appeared" % moment)
        # Over files already there, each is replaced whole: a name holds its
        # old content or its new, whenever the start is killed.
        old = {"data/big%d.bin" % n: b"old %d" % n for n in range(4)}
        for moment in self.UPDATE_MOMENTS:
            shutil.rmtree(self.target, ignore_errors=True)
            harness.write_files(self.target, old)
            self.kill_at(exe, moment)
            self.assert_names_whole(self.big_app, "killed over old files once %s appeared" % moment, old)
            status, out, err = harness.run(exe, env=self.env(self.big_list))
            self.assert_verified(status, out, err, "after a kill over old files once %s appeared" % moment)

    def test_a_start_waiting_for_a_killed_one_repairs(self):
        # The first start is held inside its pass: a stale file it must
        # replace is held open, which it waits out for seconds. The second
        # start is by then waiting for the folder's lock; the first is
        # killed holding it, and the second takes the abandoned lock over
        # and repairs. (Killed while starting its child instead, a Wine
        # process leaves the half-made child hanging on its output pipes.)
        exe = self.build(self.big_app, "waiting.exe")
        for round_ in range(2):
            shutil.rmtree(self.target, ignore_errors=True)
            stale = os.path.join(self.target, "data", "big3.bin")
            os.makedirs(os.path.dirname(stale))
            with open(stale, "wb") as f:
                f.write(b"stale")
            holder = harness.Holder(HOLD, stale)
            try:
                first = harness.start(exe, env=self.env(self.big_list))
                self.wait_for("data/big2.bin", first)
                self.assertIsNone(first.poll(), "the first start must still be in its pass")
                second = harness.start(exe, env=self.env(self.big_list))
                time.sleep(1)
                first.kill()
                first.communicate(timeout=60)
            finally:
                holder.release()
            out, err = second.communicate(timeout=300)
            self.assert_verified(second.returncode, harness.fold(out), harness.fold(err), "round %d" % round_)

    def test_the_lock_is_released_before_the_child_runs(self):
        # A second start completes while the first one's application still
        # runs: the folder's lock is never held across a child.
        exe = self.build(self.app, "lock.exe")
        go = os.path.join(self.base, "first may end")
        first = harness.start(exe, env=dict(self.env(self.list), ECHO_WAIT_FILE=harness.winpath(go)))
        try:
            self.assertTrue(first.stdout.readline().startswith(b"arg "))
            status, out, err = harness.run(exe, env=self.env(self.list), timeout=60)
            self.assert_verified(status, out, err, "second start while the first child runs")
        finally:
            open(go, "w").close()
        first.communicate(timeout=60)
        os.remove(go)

    def processes_with_argument(self, argument, but):
        """Ids of the processes whose command line holds argument (under Wine a
        Windows process is a Linux one whose arguments are its Windows ones),
        but the one given."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == but:
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if argument.encode() in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def test_a_program_changed_in_the_folder_never_runs(self):
        # A warm start creates its child while its check runs and lets it run
        # only once every file is as recorded: a program put in the main
        # one's place (start_in, which ends at once with 120 when it runs) is
        # ended unrun, replaced by the pass, and the application runs.
        # (Windows keeps a suspended process's program mapped from its
        # making; Wine maps it as the process is let run, so here a child
        # ahead let run by mistake would run the repaired file: what this
        # shows is the way from a child ahead to a pass over its program.)
        exe = self.build(self.app, "changed.exe")
        self.assert_verified(*harness.run(exe, env=self.env(self.list)))
        program = os.path.join(self.target, "echo_child.exe")
        shutil.copy(START_IN, program)
        status, out, err = harness.run(exe, env=self.env(self.list))
        self.assert_verified(status, out, err, "over a changed program")
        with open(program, "rb") as unpacked, open(ECHO, "rb") as original:
            self.assertEqual(unpacked.read(), original.read())

    def test_a_start_ended_during_its_check_leaves_no_child(self):
        # The check waits out a file held without sharing that it must read
        # (a new last write); meanwhile the child made ahead exists,
        # suspended. The start is killed then: the child goes with it, never
        # having run (no output), and the next start works.
        exe = self.build(self.app, "ended.exe")
        self.assert_verified(*harness.run(exe, env=self.env(self.list)))
        held = os.path.join(self.target, "data", "sub", "small.bin")
        os.utime(held, ns=(1600000000 * 10**9,) * 2)
        marker = "started-ahead-%d" % os.getpid()
        holder = harness.Holder(HOLD, held, alone=True)
        try:
            proc = harness.start(exe, marker, env=self.env(self.list))
            deadline = time.monotonic() + 30
            while not self.processes_with_argument(marker, proc.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(self.processes_with_argument(marker, proc.pid), "no child made ahead")
            # Past its making, well inside the check's wait for the file.
            time.sleep(0.5)
            self.assertIsNone(proc.poll(), "the start must still be in its check")
            proc.kill()
            proc.wait(timeout=60)
            deadline = time.monotonic() + 20
            while self.processes_with_argument(marker, proc.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            left = self.processes_with_argument(marker, proc.pid)
            self.assertEqual(left, [], "the child outlived its start")
            proc.stdin.close()
            self.assertEqual(proc.stdout.read(), b"")
            proc.stdout.close()
            proc.stderr.close()
        finally:
            holder.release()
            # What a failure left is ended by its id: the prefix's server
            # stops cleanly after the tests.
            for pid in self.processes_with_argument(marker, os.getpid()):
                os.kill(pid, 9)
        self.assert_verified(*harness.run(exe, env=self.env(self.list)), "after the killed start")

    def test_one_file_application_is_checked_and_repaired(self):
        # One entry: the record's check runs on one thread, the main one.
        app = os.path.join(self.base, "one")
        make_app(app, {})
        listing = os.path.join(self.base, "one.list")
        harness.verify_list(app, listing)
        exe = self.build(app, "one.exe")
        self.assert_verified(*harness.run(exe, env=self.env(listing)))
        child = os.path.join(self.target, "echo_child.exe")
        with open(child, "r+b") as f:
            f.seek(-1, os.SEEK_END)
            last = f.read(1)
            f.seek(-1, os.SEEK_END)
            f.write(bytes([last[0] ^ 0x40]))  # the same size, another CRC-32
        self.assert_verified(*harness.run(exe, env=self.env(listing)), "changed at the same size")

    def test_a_file_of_another_length_but_the_same_crc_is_repaired(self):
        exe = self.build(self.app, "same-crc.exe")
        self.assert_verified(*harness.run(exe, env=self.env(self.list)))
        path = os.path.join(self.target, "data", "sub", "small.bin")
        with open(path, "rb") as f:
            data = f.read()
        longer = data + forge_crc_suffix(data, zlib.crc32(data))
        self.assertEqual(zlib.crc32(longer), zlib.crc32(data))
        with open(path, "wb") as f:
            f.write(longer)
        self.assert_verified(*harness.run(exe, env=self.env(self.list)), "same CRC-32, 4 bytes longer")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_a_payload_of_one_frame_as_earlier_packers_wrote(self):
        # No index: decoded ahead on one thread through a ring of buffers,
        # many times round for 12 MiB.
        app = os.path.join(self.base, "one-frame")
        make_app(app, {"data/big.bin": random.Random(9).randbytes(12 << 20)})
        listing = harness.verify_list(app, os.path.join(self.base, "one-frame.list"))
        with open(ECHO, "rb") as f:
            echo = f.read()
        with open(os.path.join(app, "data", "big.bin"), "rb") as f:
            big = f.read()
        payload = os.path.join(self.base, "one-frame.payload")
        with open(payload, "wb") as f:
            f.write(entries_payload([("echo_child.exe", echo), ("data\\big.bin", big)]))
        exe = os.path.join(self.base, "one-frame.exe")
        subprocess.run([PACK, "build", "--payload", payload, "--template", harness.winpath(self.target),
                        "--output", exe, "--quiet"], check=True)
        self.assert_verified(*harness.run(exe, env=self.env(listing)))

    def test_a_file_where_a_folder_should_be_is_named_not_the_folder(self):
        # A file of the user's named as one of the application's folders:
        # the folder can be written, and the report says what is in the way.
        exe = self.build(self.app, "in-the-way.exe")
        for where in ("lib", "data\\sub"):
            with self.subTest(where=where):
                shutil.rmtree(self.target, ignore_errors=True)
                harness.write_files(self.target, {where.replace("\\", "/"): b"the user's file"})
                status, out, err = harness.run(exe)
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertIn(b" The file '%s' stands where a folder should be; remove or move it.\n" %
                              harness.winpath(os.path.join(self.target, *where.split("\\"))).encode(), err)
                self.assertNotIn(b"cannot be written", err)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_a_short_write_in_an_entrys_last_chunk_is_reported(self):
        # Both files over 1 MiB, so that the pass writes them itself, in
        # chunks of 32 KiB (smaller ones go to writer threads, which fill a
        # disk in another order): the main program fits, the second entry
        # gets 33 chunks whole and its last one cut short, which WriteFile
        # reports as success with fewer bytes.
        main = tiny_program(tail=bytes(1 << 20))
        payload = os.path.join(self.base, "short.payload")
        with open(payload, "wb") as f:
            f.write(entries_payload([("main.exe", main), ("big.bin", random.Random(5).randbytes(33 * 32768 + 20000))]))
        mount = os.path.join(self.base, "tiny")
        os.makedirs(mount, exist_ok=True)
        size = -(-len(main) // 4096) * 4096 + 33 * 32768 + 12288
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", mount], check=True)
        try:
            exe = os.path.join(self.base, "short.exe")
            subprocess.run([PACK, "build", "--payload", payload, "--template", harness.winpath(mount + "/t"),
                            "--output", exe], check=True, capture_output=True)
            status, out, err = harness.run(exe)
            self.assertEqual(status, 2, (out, err))
            self.assertTrue(err.startswith(b"Error, couldn't unpack file to target path. ([Error 112] "), err)
            # One line, naming the file, then the folder that cannot be
            # written (which this build's fixed template leaves no way to move).
            self.assertIn(b"): '%s' The folder '%s' cannot be written; the executable was built to use that folder "
                          b"alone.\n" % (harness.winpath(os.path.join(mount, "t", "big.bin")).encode(),
                                         harness.winpath(os.path.join(mount, "t")).encode()), err)
            self.assertEqual(err.count(b"\n"), 1, err)
            # What the failed pass wrote in the folder it made is gone, so
            # the disk is not left full: the launcher's own marker stays.
            left = [n for n in os.listdir(os.path.join(mount, "t")) if not n.startswith("~vortel-onefile.")]
            self.assertEqual(left, [])
            self.assertLess(shutil.disk_usage(mount).used, 20000)
        finally:
            subprocess.run(["umount", mount], check=True)


def forge_crc_suffix(data, wanted):
    """Four bytes that, appended to data, make its CRC-32 wanted."""
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    by_top = {t >> 24: i for i, t in enumerate(table)}
    # Backwards from the wanted register: each step's table index is the
    # one whose top byte matches.
    register = wanted ^ 0xFFFFFFFF
    indexes = []
    for _ in range(4):
        i = by_top[register >> 24]
        indexes.append(i)
        register = ((register ^ table[i]) << 8) & 0xFFFFFFFF
    # Forwards from data's register: the bytes that select those indexes.
    register = zlib.crc32(data) ^ 0xFFFFFFFF
    out = bytearray()
    for i in reversed(indexes):
        out.append((register ^ i) & 0xFF)
        register = (register >> 8) ^ table[i]
    return bytes(out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
