#!/usr/bin/env python3
"""One folder per application and version that holds exactly it, with the
real launcher under Wine: files of older payloads removed (only unchanged
ones the launcher wrote), per-start folders removed when the child ends,
folders of other versions removed once unused, the default template, and
templates written with "/" or left empty."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
import payloads  # noqa: E402
import pe_reader  # noqa: E402

PACK, ECHO, HOLD, FACE_APP, START_IN = sys.argv[1:6]
MADE = b"made by the application"


def tree(folder):
    """Every file and folder under folder, relative, "/"-separated."""
    found = []
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(parent, name), folder).replace(os.sep, "/"))
    return sorted(found)


def Holder(path):
    return harness.Holder(HOLD, path)


def listed_entries(folder):
    """(entries the folder's record vouches for by listing in every boot,
    their data flushed: listed and durable; all entries)."""
    with open(os.path.join(folder, "~vortel-onefile.record"), "rb") as f:
        data = f.read()
    assert data[:8] == b"VOFREC06", data[:8]
    at = 32
    at += 2 + 2 * struct.unpack_from("<H", data, at)[0]
    count = struct.unpack_from("<Q", data, at)[0]
    at += 8
    listed = 0
    for _ in range(count):
        at += 2 + 2 * struct.unpack_from("<H", data, at)[0] + 12
        listed += (data[at] & 6) == 6
        at += 1 + 20
    return listed, count


class Versions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="vortel-versions-")
        with open(ECHO, "rb") as f:
            cls.echo = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.base)
        self.target = os.path.join(self.work, "target")

    def app(self, name, files, version=b""):
        folder = os.path.join(self.work, name)
        harness.write_files(folder, dict(files, **{"echo_child.exe": self.echo + version}))
        return folder

    def build(self, app, name, template=None, options=()):
        exe = os.path.join(self.work, name)
        subprocess.run([PACK, "build", app, "--main", "echo_child.exe", "--output", exe, "--level", "3",
                        "--template", template or harness.winpath(self.target), *options], check=True)
        return exe

    def verify_env(self, app):
        return {"ECHO_VERIFY": harness.winpath(harness.verify_list(app, app + ".list"))}

    def start_verified(self, exe, app, label, env=None):
        # Wine's own errors go to standard error too, so that a start that
        # fails without a word of ours (now and then, status 1) says more.
        status, out, err = harness.run(exe, env=dict(self.verify_env(app), WINEDEBUG="err+all", **(env or {})))
        self.assertEqual(status, 0, (label, out, err))
        self.assertIn(b"verify ok\n", out, label)
        return out

    def start_settled(self, exe, app, label):
        """Starts exe, puts its files' last writes long before, and starts it
        again: its record then vouches for every file by listing, as one of a
        version used for a while would. Returns the folder."""
        folder = self.read_until_self_from(self.start_verified(exe, app, label))
        old = 1600000000 * 10**9
        for name in tree(folder):
            if not name.startswith("~"):
                os.utime(os.path.join(folder, name), ns=(old, old))
        self.start_verified(exe, app, label + ", its times recorded")
        return folder

    def test_files_of_an_older_payload_are_removed_and_only_those(self):
        v1 = self.app("v1", {"plugins/p1.dll": b"plugin 1", "plugins/p2.dll": b"plugin 2", "old/only.txt": b"v1",
                             "changed.txt": b"v1 text", "linked.txt": b"linked text", "held.txt": b"held text"})
        v2 = self.app("v2", {"plugins/p1.dll": b"plugin 1"}, version=b"v2")
        exe1, exe2 = self.build(v1, "v1.exe"), self.build(v2, "v2.exe")
        self.start_verified(exe1, v1, "v1")
        # What others did to the folder since: a file of the user's, a v1
        # file the user changed, a v1 name now a link to a file outside
        # (with the very content recorded), a v1 file someone holds.
        harness.write_files(self.target, {"plugins/mine.txt": b"the user's", "changed.txt": b"the user's text"})
        outside = os.path.join(self.work, "outside.txt")
        harness.write_files(self.work, {"outside.txt": b"linked text"})
        os.remove(os.path.join(self.target, "linked.txt"))
        os.symlink(outside, os.path.join(self.target, "linked.txt"))
        holder = Holder(os.path.join(self.target, "held.txt"))
        try:
            out = self.start_verified(exe2, v2, "v2 while held.txt is held",
                                      {"ECHO_FIND_FILES": "plugins\\p1.dll;plugins\\p2.dll;old\\only.txt"})
        finally:
            holder.release()
        # The files v2 dropped were gone before its application started.
        for line in (b"found plugins\\p1.dll", b"missing plugins\\p2.dll", b"missing old\\only.txt"):
            self.assertIn(line + b"\n", out)
        kept = tree(self.target)
        for gone in ("plugins/p2.dll", "old/only.txt", "old"):
            self.assertNotIn(gone, kept)
        for stays in ("plugins/p1.dll", "plugins/mine.txt", "changed.txt", "held.txt"):
            self.assertIn(stays, kept)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"linked text")
        # held.txt was remembered: the next start (warm) removes it.
        self.start_verified(exe2, v2, "v2 again")
        self.assertNotIn("held.txt", tree(self.target))
        self.assertIn("plugins/mine.txt", tree(self.target))
        # Forgotten once gone: the user's new file of that name and content
        # is theirs.
        harness.write_files(self.target, {"held.txt": b"held text"})
        self.start_verified(exe2, v2, "v2 after the user made held.txt")
        self.assertIn("held.txt", tree(self.target))
        # Back to v1: everything is written again.
        self.start_verified(exe1, v1, "back to v1")

    def test_nothing_is_removed_through_a_folder_link(self):
        # A folder on the way to a file the record names is replaced by a
        # link to a folder elsewhere holding the very same file (same name,
        # size and CRC-32), as an attacker or a user's tidy-up might: the
        # file there is never the launcher's to remove.
        precious = b"the user's document"
        for where in ("own folder", "other version"):
            for link in ("sub", "deep/a"):
                with self.subTest(where=where, link=link):
                    self.work = tempfile.mkdtemp(dir=self.base)
                    apps = os.path.join(self.work, "apps")
                    template = harness.winpath(apps) + ("\\{PAYLOAD_ID}" if where == "other version" else "\\fixed")
                    v1 = self.app("v1", {"sub/precious.doc": precious, "deep/a/b/precious.doc": precious})
                    v2 = self.app("v2", {"other.txt": b"v2"}, version=b"v2")
                    exe1 = self.build(v1, "built-v1/Tool.exe", template)
                    exe2 = self.build(v2, "built-v2/Tool.exe", template)
                    out = self.start_verified(exe1, v1, "v1")
                    v1_folder = self.read_until_self_from(out)
                    outside = os.path.join(self.work, "outside")
                    inner = "b/" if link == "deep/a" else ""
                    harness.write_files(outside, {inner + "precious.doc": precious,
                                                  inner + "~vortel-onefile-1-0.new": b"not a leftover of ours"})
                    shutil.rmtree(os.path.join(v1_folder, *link.split("/")))
                    os.symlink(outside, os.path.join(v1_folder, *link.split("/")))
                    before = tree(outside)
                    self.start_verified(exe2, v2, "v2")
                    self.assertEqual(tree(outside), before)
                    with open(os.path.join(outside, inner + "precious.doc"), "rb") as f:
                        self.assertEqual(f.read(), precious)
                    # The link itself is no file of the launcher's either.
                    self.assertTrue(os.path.islink(os.path.join(v1_folder, *link.split("/"))))

    def test_removal_compares_names_and_sizes_exactly(self):
        # An empty file of v1 the user has since written into is theirs.
        v1 = self.app("v1", {"notes.txt": b"", "tool/x.dll": b"x", "tool.exe": b"the tool program"})
        v2 = self.app("v2", {"tool": b"now a file", "tool.exe": b"the tool program"}, version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe"), self.build(v2, "built-v2/Tool.exe")
        self.start_verified(exe1, v1, "v1")
        harness.write_files(self.target, {"notes.txt": b"the user's notes"})
        tool = os.path.join(self.target, "tool.exe")
        before = os.stat(tool)
        # v2 clears v1's folder "tool" for its file "tool"; "tool.exe" is not
        # in that folder, and v2 has it unchanged: it is left as it is.
        self.start_verified(exe2, v2, "v2")
        after = os.stat(tool)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        with open(os.path.join(self.target, "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), b"the user's notes")

    def test_removal_decides_from_the_listing_where_it_can(self):
        # Files whose listing still shows what the record vouches for are
        # removed without being read; any other is read, and stays when it
        # differs.
        old = 1600000000 * 10**9
        v1 = self.app("v1", {"kept.dll": b"both versions", "listed.dat": b"v1 data file", "touched.dat": b"v1 touch"})
        v2 = self.app("v2", {"kept.dll": b"both versions"}, version=b"v2")
        exe1, exe2 = self.build(v1, "v1.exe"), self.build(v2, "v2.exe")
        self.start_verified(exe1, v1, "v1 cold")
        for name in tree(self.target):
            if not name.startswith("~"):
                os.utime(os.path.join(self.target, name), ns=(old, old))
        self.start_verified(exe1, v1, "v1, its files' times recorded")
        # listed.dat changed where only reading shows it (same size, time
        # and file); touched.dat changed with a new time.
        for name, data, times in (("listed.dat", b"V1 DATA FILE", (old, old)), ("touched.dat", b"V1 TOUCH", None)):
            with open(os.path.join(self.target, name), "r+b") as f:
                f.write(data)
            if times:
                os.utime(os.path.join(self.target, name), ns=times)
        self.start_verified(exe2, v2, "v2")
        kept = tree(self.target)
        self.assertNotIn("listed.dat", kept)
        self.assertIn("touched.dat", kept)

    def test_files_it_found_are_never_its_to_remove(self):
        # A fixed folder that already holds some of the application's files,
        # identical (a portable copy unzipped there, a build output).
        v1 = self.app("v1", {"found.dll": b"the user's copy", "kept.dll": b"same in v1 and v2",
                             "written.dll": b"written by v1"})
        v2 = self.app("v2", {"kept.dll": b"same in v1 and v2", "found.dll": b"the user's copy"}, version=b"v2")
        v3 = self.app("v3", {"other.dll": b"v3"}, version=b"v3")
        exes = [self.build(app, "built-%s/Tool.exe" % label) for label, app in (("v1", v1), ("v2", v2), ("v3", v3))]
        harness.write_files(self.target, {"found.dll": b"the user's copy"})
        self.start_verified(exes[0], v1, "v1")
        self.start_verified(exes[1], v2, "v2")
        # What v1 wrote and v2 dropped goes; what v1 found stays.
        self.assertEqual([p for p in tree(self.target) if p.endswith(".dll")], ["found.dll", "kept.dll"])
        # v2 found kept.dll as v1 had written it: still the launcher's, so
        # v3, which drops it, removes it. found.dll, shipped by v1 and v2
        # both, stays the user's through both.
        self.start_verified(exes[2], v3, "v3")
        self.assertEqual([p for p in tree(self.target) if p.endswith(".dll")], ["found.dll", "other.dll"])

    def test_a_found_file_is_not_cleared_for_a_folder(self):
        # The user's copy of v1's data/thing, found by v1; v2 needs a folder
        # there. The launcher clears the way only of files it wrote: this
        # start fails, naming the path, and the user's file stays.
        v1 = self.app("v1", {"data/thing": b"the user's thing"})
        v2 = self.app("v2", {"data/thing/inner.txt": b"v2"}, version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe"), self.build(v2, "built-v2/Tool.exe")
        harness.write_files(self.target, {"data/thing": b"the user's thing"})
        self.start_verified(exe1, v1, "v1")
        status, out, err = harness.run(exe2)
        self.assertEqual(status, 2, (out, err))
        with open(os.path.join(self.target, "data", "thing"), "rb") as f:
            self.assertEqual(f.read(), b"the user's thing")

    def test_only_its_own_folders_count_as_other_versions(self):
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"lib.dll": b"v1 library"})
        v2 = self.app("v2", {"lib.dll": b"v2 library"}, version=b"v2")
        other = self.app("other", {"lib.dll": b"another application's"}, version=b"other")
        tool1, tool2 = self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)
        other_exe = self.build(other, "Other.exe", template)
        # Folders with names of the same shape that are not this application's.
        harness.write_files(apps, {"0123456789abcdef/~vortel-onefile-1-0.new": b"left", "fedcba9876543210/x": b"x"})
        os.makedirs(os.path.join(apps, "00000000000000ff"))
        foreign = ["00000000000000ff", "0123456789abcdef", "0123456789abcdef/~vortel-onefile-1-0.new",
                   "fedcba9876543210", "fedcba9876543210/x"]
        other_folder = self.read_until_self_from(self.start_verified(other_exe, other, "another application"))
        other_tree = tree(other_folder)
        tool1_folder = self.read_until_self_from(self.start_verified(tool1, v1, "tool v1"))
        # A copy the user made of tool v1's folder, under a name of their own.
        backup = os.path.join(apps, os.path.basename(tool1_folder) + " - Copy")
        shutil.copytree(tool1_folder, backup, symlinks=True)
        backup_tree = tree(backup)
        self.start_verified(tool2, v2, "tool v2")
        # Looked at before the other application starts again (it would
        # make its folder anew): tool v2 removed nothing of it.
        self.assertEqual(tree(other_folder), other_tree)
        self.assertEqual(tree(backup), backup_tree)
        self.start_verified(other_exe, other, "another application again")
        # Each removed nothing of the other's; tool v2 removed tool v1.
        self.assertFalse(os.path.exists(tool1_folder))
        self.assertEqual(tree(other_folder), other_tree)
        found = tree(apps)
        for name in foreign:
            self.assertIn(name, found)

    def test_a_file_that_became_a_folder_and_back(self):
        v1 = self.app("v1", {"data/thing": b"a file in v1"})
        v2 = self.app("v2", {"data/thing/inner.txt": b"a folder in v2"}, version=b"v2")
        exe1, exe2 = self.build(v1, "v1.exe"), self.build(v2, "v2.exe")
        self.start_verified(exe1, v1, "v1")
        self.start_verified(exe2, v2, "v2: the file became a folder")
        self.start_verified(exe1, v1, "v1 again: the folder became a file")
        self.assertNotIn("data/thing/inner.txt", tree(self.target))

    def read_until_self(self, proc):
        """Reads the echo child's report up to its own path; returns the folder."""
        for line in iter(proc.stdout.readline, b""):
            if line.startswith(b"self "):
                windows = line[5:].strip().decode()
                return windows[2:].replace("\\", "/").rsplit("/", 1)[0]
        self.fail("no report")

    def test_per_start_folders_are_removed_when_the_child_ends(self):
        app = self.app("app", {"lib/a.dll": b"library", "data/deep/b.txt": b"data"})
        runs = os.path.join(self.work, "runs")
        exe = self.build(app, "per-start.exe", template=harness.winpath(runs) + "\\{PID}")
        for n in range(3):
            env = dict(self.verify_env(app), ECHO_EXIT_CODE="4")
            if n == 1:
                env["ECHO_WRITE_FILE"] = "data\\settings.ini"
            status, out, err = harness.run(exe, env=env)
            self.assertEqual(status, 4, (out, err))
            self.assertIn(b"verify ok\n", out)
        # Only what the application itself made is left, with its folders.
        left = tree(runs)
        self.assertEqual(len([p for p in left if p.count("/") == 0]), 1, left)
        self.assertEqual([p.split("/", 1)[1] for p in left if "/" in p], ["data", "data/settings.ini"])

        # A file still held when the child ends stays, with the record that
        # makes it the launcher's; the status is still the child's. A later
        # start removes both once it is let go.
        shutil.rmtree(runs)
        go = os.path.join(self.work, "go")
        proc = harness.start(exe, env={"ECHO_WAIT_FILE": harness.winpath(go), "ECHO_EXIT_CODE": "6"})
        folder = self.read_until_self(proc)
        holder = Holder(os.path.join(folder, "lib", "a.dll"))
        try:
            open(go, "w").close()
            proc.stdout.read()
            self.assertEqual(proc.wait(timeout=60), 6)
            harness.wait_for_maintenance(exe)
        finally:
            holder.release()
        self.assertEqual([p.split("/", 1)[1] for p in tree(runs) if "/" in p],
                         ["lib", "lib/a.dll", "~vortel-onefile.record"])
        self.assertEqual(harness.run(exe)[0], 0)
        self.assertEqual(tree(runs), [])

    def test_a_killed_starts_folder_goes_at_a_later_start(self):
        app = self.app("app", {"lib/a.dll": b"library", "data/b.txt": b"data"})
        runs = os.path.join(self.work, "runs")
        exe = self.build(app, "per-start.exe", template=harness.winpath(runs) + "\\run-{PID}")
        # The same executable under another name, to be killed with its
        # maintenance run (as a machine that goes down takes both).
        killed_exe = self.build(app, "killed/per-start.exe", template=harness.winpath(runs) + "\\run-{PID}")
        harness.write_files(runs, {"run-12345/mine.txt": b"the user's"})
        go_killed, go_running = os.path.join(self.work, "go killed"), os.path.join(self.work, "go running")
        killed = harness.start(killed_exe, env={"ECHO_WAIT_FILE": harness.winpath(go_killed)})
        killed_folder = self.read_until_self(killed)
        running = harness.start(exe, env={"ECHO_WAIT_FILE": harness.winpath(go_running)})
        running_folder = self.read_until_self(running)
        try:
            # The launcher is killed while its child runs: nothing removes
            # its folder when the child ends.
            killed.kill()
            killed.wait(timeout=60)
            for pid in harness.maintenance_runs(killed_exe):
                os.kill(pid, 9)
            open(go_killed, "w").close()
            killed.stdout.read()  # to the end: the child has ended too
            self.assertTrue(os.path.exists(os.path.join(killed_folder, "lib", "a.dll")))
            # A later start removes it; the folder of a start whose child
            # still runs stays, and so does what the user keeps beside them.
            status, out, err = harness.run(exe, env=self.verify_env(app))
            self.assertEqual(status, 0, (out, err))
            self.assertFalse(os.path.exists(killed_folder), tree(killed_folder))
            self.assertTrue(os.path.exists(os.path.join(running_folder, "lib", "a.dll")))
            self.assertEqual(tree(os.path.join(runs, "run-12345")), ["mine.txt"])
        finally:
            open(go_running, "w").close()
        running.stdout.read()
        self.assertEqual(running.wait(timeout=60), 0)
        harness.wait_for_maintenance(exe)
        self.assertEqual(tree(runs), ["run-12345", "run-12345/mine.txt"])

    def test_a_folder_stays_while_the_application_it_handed_off_to_runs(self):
        # Warm: the start that hands off is a warm one, whose child was made
        # while its check ran (and so is in a job of that start's own too).
        for kind in ("per-start", "other version", "other version, warm"):
            with self.subTest(kind):
                self.work = tempfile.mkdtemp(dir=self.base)
                apps = os.path.join(self.work, "apps")
                v1 = self.app("v1", {"lib.dll": b"v1 library", "data/x.txt": b"v1 data"})
                v2 = self.app("v2", {"lib.dll": b"v2 library"}, version=b"v2")
                template = harness.winpath(apps) + ("\\run-{PID}" if kind == "per-start" else "\\{PAYLOAD_ID}")
                exe1 = self.build(v1, "built-v1/Tool.exe", template)
                exe2 = self.build(v1 if kind == "per-start" else v2, "built-v2/Tool.exe", template)
                if kind.endswith("warm"):
                    self.start_verified(exe1, v1, "the start before")
                go = os.path.join(self.work, "second process may end")
                # The child hands off to a second process and ends; so does
                # the launcher, with the child's status.
                first = harness.start(exe1, env={"ECHO_HAND_OFF": harness.winpath(go)})
                self.assertTrue(first.stdout.readline().startswith(b"handed off "))
                folder = self.read_until_self(first)
                self.assertEqual(first.wait(timeout=60), 0)
                try:
                    # The second process still runs from the folder: neither
                    # the launcher's end (its run gives up waiting for the
                    # folder's job after a few seconds) nor another start
                    # removes it.
                    self.start_verified(exe2, v1 if kind == "per-start" else v2, "another start")
                    harness.wait_for_maintenance(exe1)
                    self.assertEqual([p for p in tree(folder) if "~vortel-onefile" not in p], tree(v1))
                finally:
                    open(go, "w").close()
                first.stdout.read()  # to the end: the second process has ended
                self.start_verified(exe2, v1 if kind == "per-start" else v2, "a start after it ended")
                self.assertFalse(os.path.exists(folder), tree(folder))

    def many_files(self):
        """An application whose folder takes seconds to flush or remove
        under Wine."""
        return self.app("many", {"data/f%04d.bin" % i: b"file %d" % i for i in range(1500)})

    def test_the_launcher_ends_with_its_application(self):
        # A folder of this start alone, of many files: the launcher returns
        # with the child's status (and its output pipe closed) while the
        # maintenance run it left the removal to still works.
        app = self.many_files()
        exe = self.build(app, "built/Tool.exe", harness.winpath(os.path.join(self.work, "runs")) + "\\run-{PID}")
        status, out = harness.run_to_exit(exe, env=dict(self.verify_env(app), ECHO_EXIT_CODE="7"))
        running = harness.maintenance_runs(exe)
        self.assertEqual(status, 7, out)
        self.assertIn(b"verify ok\n", out)
        folder = self.read_until_self_from(out)
        self.assertTrue(running, "the launcher waited for the end's work")
        self.assertTrue(os.path.exists(folder))
        harness.wait_for_maintenance(exe)
        self.assertFalse(os.path.exists(folder), tree(folder) if os.path.exists(folder) else None)

    def test_a_killed_maintenance_run_leaves_what_the_next_start_repairs(self):
        # Killed at several moments of its flush: the record it leaves
        # vouches by content for every file or by listing for every one
        # (written whole once all were flushed), never for some; the next
        # start verifies and its own run completes the work.
        app = self.many_files()
        states = set()
        for delay in (0, 0.3, 1, 3):
            with self.subTest(delay=delay):
                target = os.path.join(self.work, "target-%s" % delay)
                exe = self.build(app, "built-%s/Tool.exe" % delay, harness.winpath(target))
                status, out = harness.run_to_exit(exe, env=self.verify_env(app))
                self.assertEqual(status, 0, out)
                time.sleep(delay)
                for pid in harness.maintenance_runs(exe):
                    os.kill(pid, 9)
                harness.wait_for_maintenance(exe)
                listed, count = listed_entries(target)
                self.assertIn(listed, (0, count))
                states.add(listed == count)
                self.start_verified(exe, app, "the start after")
                self.assertEqual(listed_entries(target), (count, count))
                self.assertFalse(os.path.exists(os.path.join(target, "~vortel-onefile.vouch")))
        self.assertIn(False, states, "no run was killed before its record")

    def test_starts_while_a_maintenance_run_works(self):
        # A first start's run flushes many files; two more starts come
        # meanwhile: each runs its application from whole files, and once
        # every run ended the record vouches for every file.
        app = self.many_files()
        exe = self.build(app, "built/Tool.exe")
        status, out = harness.run_to_exit(exe, env=self.verify_env(app))
        self.assertEqual(status, 0, out)
        starts = [harness.start(exe, env=self.verify_env(app)) for _ in range(2)]
        for start in starts:
            out, err = start.communicate(timeout=120)
            self.assertEqual(start.returncode, 0, err)
            self.assertIn(b"verify ok\n", harness.fold(out))
        harness.wait_for_maintenance(exe)
        listed, count = listed_entries(self.target)
        self.assertEqual(listed, count)
        self.assertFalse(os.path.exists(os.path.join(self.target, "~vortel-onefile.vouch")))

    def test_other_versions_go_once_unused(self):
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"lib.dll": b"v1 library", "data/x.txt": b"v1 data"})
        v2 = self.app("v2", {"lib.dll": b"v2 library", "data/x.txt": b"v2 data"}, version=b"v2")
        # One application (its name, without version information, is the
        # executable's), two versions.
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)
        go = os.path.join(self.work, "v1 may end")
        old = harness.start(exe1, env=dict(self.verify_env(v1), ECHO_WAIT_FILE=harness.winpath(go),
                                           ECHO_WRITE_FILE="settings.ini"))
        v1_folder = self.read_until_self(old)
        try:
            # v2 starts in a folder of its own while v1 runs, which stays.
            out = self.start_verified(exe2, v2, "v2 while v1 runs")
            self.assertNotEqual(self.read_until_self_from(out), v1_folder)
            self.assertTrue(os.path.exists(os.path.join(v1_folder, "lib.dll")))
        finally:
            open(go, "w").close()
        # The rest of the report: the pipe is read on from its buffer.
        out = old.stdout.read()
        old.wait(timeout=60)
        self.assertEqual(old.returncode, 0)
        self.assertIn(b"verify ok\n", harness.fold(out))
        # Once v1 has ended, the next start removes its folder but for the
        # file its application made there. v1's end is its maintenance
        # run's too: a folder that run still flushes under its lock is one
        # a start is in, left for a later start.
        harness.wait_for_maintenance(exe1)
        self.start_verified(exe2, v2, "v2 after v1 ended")
        self.assertEqual(tree(v1_folder), ["settings.ini"])
        with open(os.path.join(v1_folder, "settings.ini"), "rb") as f:
            self.assertEqual(f.read(), MADE)
        # A version folder whose in-use marker is missing (cleaned away by
        # a tool, or never made) is unused too.
        shutil.rmtree(v1_folder)
        v1_folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1 again"))
        os.remove(os.path.join(v1_folder, "~vortel-onefile.inuse"))
        self.start_verified(exe2, v2, "v2 beside v1 without its marker")
        self.assertFalse(os.path.exists(v1_folder), tree(v1_folder) if os.path.exists(v1_folder) else None)

    def test_empty_folders_are_made_kept_and_removed_with_their_version(self):
        # An application writing its log into a folder it ships empty: the
        # folder is there at the first start, made again at a later one
        # when gone, and goes with its version (only when empty).
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"lib/a.dll": b"library"})
        for empty in ("logs", "cache/deep"):
            os.makedirs(os.path.join(v1, empty))
        v2 = self.app("v2", {"lib/a.dll": b"library 2"}, version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)
        self.assertIn(b"0 -------- cache\\deep\\\n0 -------- logs\\\n",
                      subprocess.run([PACK, "list", exe1], capture_output=True, check=True).stdout)
        folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1", {"ECHO_WRITE_FILE": "logs\\run.log"}))
        with open(os.path.join(folder, "logs", "run.log"), "rb") as f:
            self.assertEqual(f.read(), MADE)
        os.remove(os.path.join(folder, "logs", "run.log"))
        os.rmdir(os.path.join(folder, "cache", "deep"))
        self.start_verified(exe1, v1, "v1 with a folder gone")
        self.assertTrue(os.path.isdir(os.path.join(folder, "cache", "deep")))
        self.start_verified(exe2, v2, "v2")
        self.assertFalse(os.path.exists(folder), tree(folder) if os.path.exists(folder) else None)

    def test_a_file_held_while_its_folder_goes_is_removed_later(self):
        # A scanner or viewer holds one of v1's files without delete
        # sharing while v2's start removes v1's folder: that file stays, and
        # so does the record that makes it the launcher's, so that a later
        # start removes it and the folder once it is let go.
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"lib.dll": b"v1 library", "data/x.txt": b"v1 data"})
        v2 = self.app("v2", {"lib.dll": b"v2 library"}, version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)
        v1_folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1"))
        holder = Holder(os.path.join(v1_folder, "data", "x.txt"))
        try:
            self.start_verified(exe2, v2, "v2 while a file of v1 is held")
            self.assertIn("data/x.txt", tree(v1_folder))
            self.assertNotIn("lib.dll", tree(v1_folder))
            self.assertIn("~vortel-onefile.record", tree(v1_folder))
        finally:
            holder.release()
        self.start_verified(exe2, v2, "v2 once it is let go")
        self.assertFalse(os.path.exists(v1_folder), tree(v1_folder) if os.path.exists(v1_folder) else None)

    def test_inside_a_job_that_kills_on_close(self):
        # A CI runner or a test harness runs each step in a job that lets no
        # process break away and kills what is left when it closes: the end
        # of a start cannot be left to a maintenance run there, so the
        # launcher does it itself. The record vouches by listing after the
        # first start, and an update removes the version before.
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"lib/%d.dll" % i: b"v1 library %d" % i for i in range(40)})
        v2 = self.app("v2", {"lib/%d.dll" % i: b"v2 library %d" % i for i in range(40)}, version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)

        def start_in_job(exe, app, label):
            harness.note_started(exe)
            status, out, err = harness.run(START_IN, harness.winpath(self.work), '"%s"' % harness.winpath(exe),
                                           env=dict(self.verify_env(app), START_IN_JOB="kill"))
            self.assertEqual(status, 0, (label, out, err))
            self.assertIn(b"verify ok\n", out, label)
            return self.read_until_self_from(out)

        v1_folder = start_in_job(exe1, v1, "v1")
        self.assertEqual(listed_entries(v1_folder), (41, 41))
        start_in_job(exe1, v1, "v1 again")
        v2_folder = start_in_job(exe2, v2, "v2")
        self.assertFalse(os.path.exists(v1_folder), tree(v1_folder) if os.path.exists(v1_folder) else None)
        self.assertEqual(listed_entries(v2_folder), (41, 41))

    def a_large_version_and_the_next(self):
        """Two versions of one application under {PAYLOAD_ID}: v1 of 1,500
        files, whose folder takes seconds to remove under Wine, and v2."""
        template = harness.winpath(os.path.join(self.work, "apps")) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"data/f%04d.bin" % i: b"v1 file %d" % i for i in range(1500)})
        v2 = self.app("v2", {"lib.dll": b"v2 library"}, version=b"v2")
        return v1, v2, self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)

    def test_other_versions_go_while_the_application_runs(self):
        # A folder of many files takes seconds to remove under Wine: the
        # new version's application is started before that, not after.
        v1, v2, exe1, exe2 = self.a_large_version_and_the_next()
        v1_folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1"))
        go = os.path.join(self.work, "v2 may end")
        second = harness.start(exe2, env=dict(self.verify_env(v2), ECHO_WAIT_FILE=harness.winpath(go)))
        try:
            self.read_until_self(second)
            self.assertGreater(len(os.listdir(os.path.join(v1_folder, "data"))), 1000,
                               "v1's folder was removed before v2's application started")
            deadline = time.time() + 120
            while os.path.exists(v1_folder) and time.time() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.exists(v1_folder))
            self.assertIsNone(second.poll())
        finally:
            open(go, "w").close()
        second.communicate(timeout=120)
        self.assertEqual(second.returncode, 0)

    def versions_sharing(self, name, size):
        """Two versions under {PAYLOAD_ID} sharing one large file (name, of
        size random bytes), each with its own notes: (apps, template, data,
        v1, v2)."""
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        data = __import__("random").Random(size).randbytes(size)
        v1 = self.app("v1", {name: data, "notes.txt": b"v1 notes"})
        v2 = self.app("v2", {name: data, "notes.txt": b"v2 notes, longer"}, version=b"v2")
        return apps, template, data, v1, v2

    def test_an_update_takes_unchanged_files_from_the_version_before(self):
        apps, template, same, v1, v2 = self.versions_sharing("lib/same.dll", 300000)
        exe1 = self.build(v1, "built-v1/Tool.exe", template)
        old = 1600000000 * 10**9

        def settled_v1():
            shutil.rmtree(apps, ignore_errors=True)
            folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1"))
            for name in tree(folder):
                if not name.startswith("~"):
                    os.utime(os.path.join(folder, name), ns=(old, old))
            self.start_verified(exe1, v1, "v1, its times recorded")
            return folder, os.stat(os.path.join(folder, "lib", "same.dll")).st_ino

        for mode in ("listing", "content"):
            exe2 = self.build(v2, "built-v2-%s/Tool.exe" % mode, template, options=("--check-files", mode))
            # Unused: the file is moved over, and the old folder goes.
            v1_folder, inode = settled_v1()
            v2_folder = self.read_until_self_from(self.start_verified(exe2, v2, "v2 after v1, " + mode))
            self.assertEqual(os.stat(os.path.join(v2_folder, "lib", "same.dll")).st_ino, inode, mode)
            self.assertFalse(os.path.exists(v1_folder))

            # Changed with its size and last write put back: its listing
            # looks as recorded, but its bytes are read before it counts,
            # and the new version gets the entry's bytes written.
            v1_folder, inode = settled_v1()
            with open(os.path.join(v1_folder, "lib", "same.dll"), "r+b") as f:
                f.write(b"planted")
            os.utime(os.path.join(v1_folder, "lib", "same.dll"), ns=(old, old))
            v2_folder = self.read_until_self_from(self.start_verified(exe2, v2, "v2 after a changed v1, " + mode))
            self.assertNotEqual(os.stat(os.path.join(v2_folder, "lib", "same.dll")).st_ino, inode, mode)

        # In use: the running version keeps its file and the new one gets
        # its own, written: two versions never share one file.
        v1_folder, inode = settled_v1()
        go = os.path.join(self.work, "v1 may end")
        running = harness.start(exe1, env=dict(self.verify_env(v1), ECHO_WAIT_FILE=harness.winpath(go),
                                               ECHO_HOLD_FILE="lib\\same.dll"))
        try:
            self.read_until_self(running)
            v2_folder = self.read_until_self_from(self.start_verified(exe2, v2, "v2 while v1 runs"))
            self.assertEqual(os.stat(os.path.join(v1_folder, "lib", "same.dll")).st_ino, inode)
            self.assertNotEqual(os.stat(os.path.join(v2_folder, "lib", "same.dll")).st_ino, inode)
            with open(os.path.join(v2_folder, "lib", "same.dll"), "r+b") as f:
                f.write(b"changed by v2")
        finally:
            open(go, "w").close()
        out = running.stdout.read()
        running.wait(timeout=60)
        self.assertEqual(running.returncode, 0)
        # v1 read its own file to the end, untouched by v2's change.
        self.assertIn(b"held %08x %d\n" % (zlib.crc32(same), len(same)), harness.fold(out))

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_a_failed_update_gives_back_what_it_took(self):
        # On a drive too small for v2, its update takes v1's large file and
        # then fails for want of space: the file goes back into v1's folder,
        # so that v1 starts as before (with no room to write it again) and
        # v2's folder keeps nothing of it.
        rng = __import__("random").Random(11)
        same, new = rng.randbytes(4 << 20), rng.randbytes(4 << 20)
        v1 = self.app("v1", {"lib/same.dll": same, "notes.txt": b"v1"})
        v2 = self.app("v2", {"lib/same.dll": same, "notes.txt": b"v2", "z-new.bin": new}, version=b"v2")
        apps = os.path.join(self.work, "apps")
        os.makedirs(apps)
        size = 2 * len(self.echo) + len(same) + len(new) // 2 + (256 << 10)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", apps], check=True)
        try:
            template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
            exe1 = self.build(v1, "built-v1/Tool.exe", template)
            exe2 = self.build(v2, "built-v2/Tool.exe", template)
            v1_folder = self.start_settled(exe1, v1, "v1")
            inode = os.stat(os.path.join(v1_folder, "lib", "same.dll")).st_ino
            status, out, err = harness.run(exe2)
            self.assertEqual(status, 2, (out, err))
            self.assertIn(b"[Error 112]", err)
            self.assertEqual(os.stat(os.path.join(v1_folder, "lib", "same.dll")).st_ino, inode)
            for folder in os.listdir(apps):
                if os.path.join(apps, folder) != v1_folder:
                    self.assertEqual([n for n in tree(os.path.join(apps, folder)) if not n.startswith("~")], [],
                                     folder)
            self.start_verified(exe1, v1, "v1 after the failed update")
            self.assertEqual(os.stat(os.path.join(v1_folder, "lib", "same.dll")).st_ino, inode)
        finally:
            harness.wait_for_maintenance(exe1)
            subprocess.run(["umount", apps], check=True)

    def test_an_update_takes_a_file_only_with_the_new_entrys_bytes(self):
        # The same name and size, other bytes: v2 writes its own, and its
        # record vouches for those.
        rng = __import__("random").Random(3)
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"lib/data.bin": rng.randbytes(300000), "notes.txt": b"v1"})
        v2 = self.app("v2", {"lib/data.bin": rng.randbytes(300000), "notes.txt": b"v2"}, version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)
        folder = self.start_settled(exe1, v1, "v1")
        inode = os.stat(os.path.join(folder, "lib", "data.bin")).st_ino
        v2_folder = self.read_until_self_from(self.start_verified(exe2, v2, "v2"))
        self.assertNotEqual(os.stat(os.path.join(v2_folder, "lib", "data.bin")).st_ino, inode)
        # Its next start trusts what its record says: still v2's bytes.
        self.start_verified(exe2, v2, "v2 again")

    def test_an_update_takes_from_the_most_recent_version(self):
        # v1's folder stays beside v2's (a file of it is held while v2's
        # start removes it): v3 takes the file it shares with v2 from v2,
        # whose record is the more recent.
        rng = __import__("random").Random(5)
        shared = rng.randbytes(300000)
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"lib/shared.bin": shared, "held.txt": b"held"})
        v2 = self.app("v2", {"lib/shared.bin": shared, "notes.txt": b"v2"}, version=b"v2")
        v3 = self.app("v3", {"lib/shared.bin": shared, "notes.txt": b"v3"}, version=b"v3")
        exe1, exe2, exe3 = (self.build(v, "built-%s/Tool.exe" % n, template) for v, n in ((v1, "v1"), (v2, "v2"),
                                                                                          (v3, "v3")))
        v1_folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1"))
        holder = Holder(os.path.join(v1_folder, "held.txt"))
        try:
            v2_folder = self.start_settled(exe2, v2, "v2")
            self.assertIn("~vortel-onefile.record", tree(v1_folder))
            inode = os.stat(os.path.join(v2_folder, "lib", "shared.bin")).st_ino
            v3_folder = self.read_until_self_from(self.start_verified(exe3, v3, "v3"))
            self.assertEqual(os.stat(os.path.join(v3_folder, "lib", "shared.bin")).st_ino, inode)
        finally:
            holder.release()

    def test_the_record_vouches_after_a_long_running_application(self):
        # The maintenance run waits for the launcher, which waits for its
        # application, before it waits a few seconds for the folder's job
        # to empty: an application that runs longer than that still gets
        # its files vouched for by listing once it ends.
        v1 = self.app("v1", {"lib/%d.dll" % i: b"library %d" % i for i in range(10)})
        exe1 = self.build(v1, "v1.exe")
        self.start_verified(exe1, v1, "v1 running for 7 s", env={"ECHO_SLEEP_MS": "7000"})
        self.assertEqual(listed_entries(self.target), (11, 11))

    def test_a_running_version_can_always_write_its_files(self):
        # v1 runs, opening its files for writing again and again, while v2
        # starts beside it: a version in use gives nothing up, so none of
        # its files is ever held against it for checking.
        rng = __import__("random").Random(4)
        shared = {"lib/%d.dll" % i: rng.randbytes(300000) for i in range(12)}
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", dict(shared, **{"notes.txt": b"v1"}))
        v2 = self.app("v2", dict(shared, **{"notes.txt": b"v2"}), version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)
        folder = self.start_settled(exe1, v1, "v1")
        go = os.path.join(self.work, "v1 may end")
        running = harness.start(exe1, env=dict(self.verify_env(v1), ECHO_WAIT_FILE=harness.winpath(go),
                                               ECHO_OPEN_FOR_WRITING=";".join(n.replace("/", "\\") for n in shared)))
        try:
            self.read_until_self(running)
            for label in ("v2 while v1 runs", "v2 again"):
                self.start_verified(exe2, v2, label)
        finally:
            open(go, "w").close()
        out = harness.fold(running.stdout.read())
        running.wait(timeout=60)
        opens = [line.split() for line in out.split(b"\n") if line.startswith(b"write opens ")]
        self.assertEqual(len(opens), 1, out)
        self.assertGreater(int(opens[0][2]), 0, out)
        self.assertEqual(int(opens[0][3]), 0, out)

    def test_an_update_decodes_nothing_of_the_files_it_takes(self):
        # A file of 4 MiB or more lies in frames of its own: an update that
        # takes it from the version before passes over them, so damage to
        # their data in the new version's executable goes unseen (what
        # passing trusts, the frame's header and extent, is checked); a start
        # that has to write the file decodes them and reports it.
        apps, template, same, v1, v2 = self.versions_sharing("lib/same.dll", 5 << 20)
        exe1 = self.build(v1, "built-v1/Tool.exe", template)
        exe2 = self.build(v2, "built-v2/Tool.exe", template)
        with open(exe2, "rb") as f:
            image = bytearray(f.read())
        payload = [data for key, data in pe_reader.Pe(bytes(image)).resources().items() if key[:2] == (10, 27)][0]
        at = image.find(payload)
        own = [f for f in payloads.frame_index(payload) if f[3] == 1 and f[2] == len(same)]
        self.assertEqual(len(own), 1)
        image[at + own[0][0] + 100] ^= 0xFF  # in the frame's first block, past its headers
        with open(exe2, "wb") as f:
            f.write(image)

        old = 1600000000 * 10**9
        folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1"))
        for name in tree(folder):
            if not name.startswith("~"):
                os.utime(os.path.join(folder, name), ns=(old, old))
        self.start_verified(exe1, v1, "v1, its times recorded")
        inode = os.stat(os.path.join(folder, "lib", "same.dll")).st_ino
        v2_folder = self.read_until_self_from(self.start_verified(exe2, v2, "v2 taking same.dll"))
        self.assertEqual(os.stat(os.path.join(v2_folder, "lib", "same.dll")).st_ino, inode)

        harness.wait_for_maintenance(exe2)
        shutil.rmtree(apps)
        status, out, err = harness.run(exe2)
        self.assertEqual((status, out + err), (2, payloads.LAUNCHER_DECODE_ERROR))

    def kill_when_there(self, exe, app, path):
        """Starts exe and kills it once path exists (a path, or a function
        that says whether it is there), before its record."""
        there = path if callable(path) else lambda: os.path.exists(path)
        proc = harness.start(exe, env=self.verify_env(app))
        deadline = time.time() + 120
        while not there() and time.time() < deadline:
            self.assertIsNone(proc.poll(), "the start ended before it could be killed")
            time.sleep(0.005)
        proc.kill()
        proc.wait(timeout=60)
        for pipe in (proc.stdout, proc.stderr, proc.stdin):
            pipe.close()

    def test_files_a_killed_first_start_wrote_are_the_launchers(self):
        # First starts killed in their pass, twice, leave files and no
        # record; the next start completes, and an update in the same folder
        # removes every file the first version shipped, those of both killed
        # starts too (the second kept what the first noted).
        rng = __import__("random").Random(8)
        v1 = self.app("v1", {"data/big%d.bin" % i: rng.randbytes(8 << 20) for i in range(6)})
        v2 = self.app("v2", {"notes.txt": b"v2 notes"}, version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe"), self.build(v2, "built-v2/Tool.exe")
        for last in ("big2.bin", "big4.bin"):
            self.kill_when_there(exe1, v1, os.path.join(self.target, "data", last))
            self.assertFalse(os.path.exists(os.path.join(self.target, "~vortel-onefile.record")), "killed too late")
        self.assertTrue(os.path.exists(os.path.join(self.target, "data", "big0.bin")))
        self.start_verified(exe1, v1, "v1 after the killed starts")
        self.start_verified(exe2, v2, "v2 over v1")
        self.assertFalse(os.path.exists(os.path.join(self.target, "data")), tree(self.target))
        self.assertEqual([n for n in tree(self.target) if not n.startswith("~")], ["echo_child.exe", "notes.txt"])
        self.assertNotIn("~vortel-onefile.journal", tree(self.target))

        # A journal naming what no pass would write (outside the folder)
        # is no journal: the file there is not the launcher's to remove.
        outside = os.path.join(self.work, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"v2 notes")
        name = "..\\outside.txt".encode("utf-16-le")
        note = struct.pack("<H", len(name) // 2) + name + struct.pack("<QI", 8, zlib.crc32(b"v2 notes") or 1)
        os.remove(os.path.join(self.target, "notes.txt"))  # a full pass again
        with open(os.path.join(self.target, "~vortel-onefile.journal"), "wb") as f:
            f.write(note)
        self.start_verified(exe1, v1, "v1 over a planted journal")
        self.start_verified(exe2, v2, "v2 over a planted journal")
        self.assertTrue(os.path.exists(outside))

    def test_a_warm_start_keeps_the_journal_of_a_killed_update(self):
        # v2's update of v1's folder is killed after writing files v1 does
        # not have; v1 then starts warm (its files untouched). The journal
        # of v2's pass stays for the next full pass: v2 completes, and v3
        # removes every file v2 wrote, those of the killed pass too.
        rng = __import__("random").Random(13)
        v1 = self.app("v1", {"v1.txt": b"v1"})
        v2 = self.app("v2", dict({"v1.txt": b"v1"}, **{"v2only/big%d.bin" % i: rng.randbytes(8 << 20)
                                                        for i in range(6)}))
        v3 = self.app("v3", {"notes.txt": b"v3"}, version=b"v3")
        exe1, exe2, exe3 = (self.build(v, "built-%s/Tool.exe" % n) for v, n in ((v1, "v1"), (v2, "v2"), (v3, "v3")))
        self.start_verified(exe1, v1, "v1")
        self.kill_when_there(exe2, v2, os.path.join(self.target, "v2only", "big2.bin"))
        self.assertIn("~vortel-onefile.journal", tree(self.target))
        self.start_verified(exe1, v1, "v1 after the killed update")
        self.assertIn("~vortel-onefile.journal", tree(self.target))
        self.start_verified(exe2, v2, "v2")
        self.start_verified(exe3, v3, "v3")
        self.assertEqual([n for n in tree(self.target) if not n.startswith("~")], ["echo_child.exe", "notes.txt"])

    def test_a_file_a_killed_update_took_is_the_launchers(self):
        # v2's update takes v1's large file and is killed before its record:
        # the next start of v2 completes, and once v3 replaces v2, nothing of
        # v2's folder stays, the taken file included.
        rng = __import__("random").Random(12)
        same = rng.randbytes(1 << 20)
        apps = os.path.join(self.work, "apps")
        template = harness.winpath(apps) + "\\{PAYLOAD_ID}"
        v1 = self.app("v1", {"a-same.bin": same})
        v2 = self.app("v2", dict({"a-same.bin": same}, **{"z%d.bin" % i: rng.randbytes(8 << 20) for i in range(4)}),
                      version=b"v2")
        v3 = self.app("v3", {"notes.txt": b"v3"}, version=b"v3")
        exe1, exe2, exe3 = (self.build(v, "built-%s/Tool.exe" % n, template) for v, n in ((v1, "v1"), (v2, "v2"),
                                                                                          (v3, "v3")))
        v1_folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1"))
        old = 1600000000 * 10**9
        os.utime(os.path.join(v1_folder, "a-same.bin"), ns=(old, old))
        self.start_verified(exe1, v1, "v1, its times recorded")
        harness.wait_for_maintenance(exe1)
        inode = os.stat(os.path.join(v1_folder, "a-same.bin")).st_ino
        taken = lambda: [f for f in os.listdir(apps) if os.path.join(apps, f) != v1_folder and
                         os.path.exists(os.path.join(apps, f, "a-same.bin"))]
        self.kill_when_there(exe2, v2, taken)
        v2_folder = os.path.join(apps, taken()[0])
        self.assertEqual(os.stat(os.path.join(v2_folder, "a-same.bin")).st_ino, inode)
        self.assertFalse(os.path.exists(os.path.join(v2_folder, "~vortel-onefile.record")), "killed too late")
        self.start_verified(exe2, v2, "v2 after the killed update")
        self.start_verified(exe3, v3, "v3")
        self.assertFalse(os.path.exists(v2_folder), tree(v2_folder) if os.path.exists(v2_folder) else None)

    def test_a_found_file_is_never_taken_nor_removed_with_its_folder(self):
        # v1's folder holds the user's identical copy of a large file (found,
        # not written, by v1's pass). An update never takes it into its own
        # folder, and the removal of v1's folder leaves it (and so the folder).
        apps, template, big, v1, v2 = self.versions_sharing("lib/big.dll", 200000)
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe", template), self.build(v2, "built-v2/Tool.exe", template)
        v1_folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1"))
        # The user's copy in place of the launcher's, and the record gone:
        # the next pass finds every file there (none is known as written).
        big_path = os.path.join(v1_folder, "lib", "big.dll")
        os.remove(big_path)
        with open(big_path, "wb") as f:
            f.write(big)
        os.remove(os.path.join(v1_folder, "~vortel-onefile.record"))
        self.start_verified(exe1, v1, "v1 finding the user's copy")
        old = 1600000000 * 10**9
        for name in tree(v1_folder):
            if not name.startswith("~") and os.path.isfile(os.path.join(v1_folder, name)):
                os.utime(os.path.join(v1_folder, name), ns=(old, old))
        self.start_verified(exe1, v1, "v1, its times recorded")
        inode = os.stat(big_path).st_ino
        v2_folder = self.read_until_self_from(self.start_verified(exe2, v2, "v2"))
        self.assertNotEqual(os.stat(os.path.join(v2_folder, "lib", "big.dll")).st_ino, inode)
        self.assertEqual([n for n in tree(v1_folder) if not n.startswith("~")], tree(v1))
        self.assertEqual(os.stat(big_path).st_ino, inode)

    def test_changes_the_listing_cannot_vouch_for_keep_a_file(self):
        # The removal must read a file whose listing cannot vouch for it,
        # and keeps it since it differs: one whose last write was put back
        # but is longer, and one written at the same size at once after
        # the pass (the pass's own last write lies before the pass, so a
        # write at any later moment shows).
        def longer(path):
            with open(path, "ab") as f:
                f.write(b" and more")

        def same_size(path):
            with open(path, "r+b") as f:
                f.write(b"X")

        cases = [
            # (label, change, times settled first, last write put back)
            ("longer, time put back", longer, True, True),
            ("same size, changed at once after the launcher's end", same_size, False, False),
        ]
        for label, change, settled, put_back in cases:
            with self.subTest(label):
                self.work = tempfile.mkdtemp(dir=self.base)
                self.target = os.path.join(self.work, "target")
                v1 = self.app("v1", {"data.bin": b"v1 data file", "kept.dll": b"both"})
                v2 = self.app("v2", {"kept.dll": b"both"}, version=b"v2")
                exe1, exe2 = self.build(v1, "v1.exe"), self.build(v2, "v2.exe")
                path = os.path.join(self.target, "data.bin")
                if settled:
                    self.start_verified(exe1, v1, "v1")
                    old = 1600000000 * 10**9
                    os.utime(path, ns=(old, old))
                    self.start_verified(exe1, v1, "v1, its times recorded")
                else:
                    # Its maintenance run has not flushed yet.
                    status, out = harness.run_to_exit(exe1, env=self.verify_env(v1))
                    self.assertIn(b"verify ok\n", out)
                before = os.stat(path).st_mtime_ns
                change(path)
                if put_back:
                    os.utime(path, ns=(before, before))
                harness.wait_for_maintenance(exe1)
                self.start_verified(exe2, v2, "v2")
                self.assertIn("data.bin", tree(self.target))

    def test_an_older_starts_end_never_overwrites_a_newer_record(self):
        # v1 runs in a fixed folder; v2 starts there meanwhile and writes
        # its record. v1's end then finds a record it did not write and
        # leaves it: v2's record stays as v2 left it.
        v1 = self.app("v1", {"data.txt": b"v1 data"})
        v2 = self.app("v2", {"data.txt": b"v2 data, longer"}, version=b"v2")
        exe1, exe2 = self.build(v1, "built-v1/Tool.exe"), self.build(v2, "built-v2/Tool.exe")
        go = os.path.join(self.work, "v1 may end")
        first = harness.start(exe1, env=dict(self.verify_env(v1), ECHO_WAIT_FILE=harness.winpath(go)))
        try:
            self.read_until_self(first)
            self.start_verified(exe2, v2, "v2 while v1 runs")
            with open(os.path.join(self.target, "~vortel-onefile.record"), "rb") as f:
                v2_record = f.read()
        finally:
            open(go, "w").close()
        first.communicate(timeout=60)
        self.assertEqual(first.returncode, 0)
        harness.wait_for_maintenance(exe1)
        harness.wait_for_maintenance(exe2)
        # v2's record, whether as it left it or as a run vouched for its
        # files since: never v1's.
        with open(os.path.join(self.target, "~vortel-onefile.record"), "rb") as f:
            record = f.read()
        self.assertEqual(record[8:16], v2_record[8:16])
        self.assertIn("data.txt".encode("utf-16-le"), record)
        self.assertEqual(listed_entries(self.target)[1], 2)

    def test_a_version_started_while_its_folder_is_removed(self):
        v1, v2, exe1, exe2 = self.a_large_version_and_the_next()
        for round_ in range(3):
            v1_folder = self.read_until_self_from(self.start_verified(exe1, v1, "v1, round %d" % round_))
            data = os.path.join(v1_folder, "data")
            # v2 removes v1's folder as an unused other version; v1 starts
            # again once that removal is under way.
            second = harness.start(exe2, env=self.verify_env(v2))
            deadline = time.time() + 120
            while time.time() < deadline:
                if not os.path.isdir(data) or len(os.listdir(data)) < 1490:
                    break
                time.sleep(0.005)
            self.assertTrue(harness.maintenance_runs(exe2), "the removal was over before v1 started")
            self.start_verified(exe1, v1, "v1 during the removal, round %d" % round_)
            out, err = second.communicate(timeout=300)
            self.assertEqual(second.returncode, 0, err)
            self.assertIn(b"verify ok\n", harness.fold(out))

    def read_until_self_from(self, out):
        for line in out.split(b"\n"):
            if line.startswith(b"self "):
                return line[5:].strip().decode()[2:].replace("\\", "/").rsplit("/", 1)[0]
        self.fail("no report")

    def embedded_template(self, exe):
        with open(exe, "rb") as f:
            image = f.read()
        at = image.index("{CACHE_DIR}".encode("utf-16-le"))
        end = at
        while image[end:end + 2] != b"\0\0":
            end += 2
        return image[at:end].decode("utf-16-le")

    def test_files_checked_by_listing_or_by_content(self):
        # A file changed at the same size with its last write put back is
        # the one change only reading it finds: the listing check starts
        # the application on it, the content check repairs it first.
        old = 1600000000 * 10**9
        for options, repaired in (((), False), (("--check-files", "content"), True)):
            with self.subTest(options=options):
                self.target = os.path.join(self.work, "target-%d" % len(options))
                app = self.app("app-%d" % len(options), {"data.txt": b"shipped text"})
                exe = self.build(app, "app-%d.exe" % len(options), options=options)
                self.start_verified(exe, app, "cold")
                for name in tree(self.target):
                    if not name.startswith("~"):
                        os.utime(os.path.join(self.target, name), ns=(old, old))
                self.start_verified(exe, app, "new times recorded")
                data = os.path.join(self.target, "data.txt")
                with open(data, "r+b") as f:
                    f.write(b"SHIPPED")
                os.utime(data, ns=(old, old))
                # The echo child ends with 9 when a file does not verify.
                status, out, err = harness.run(exe, env=self.verify_env(app))
                self.assertEqual(status, 0 if repaired else 9, err)
                self.assertIn(b"verify ok\n" if repaired else b"verify bad data.txt", out)

    def test_default_template_names_the_application_and_its_version(self):
        # Two unrelated tools whose main program is app.exe: one with
        # version information, one without.
        face = os.path.join(self.work, "face")
        harness.write_files(face, {"data.txt": b"x"})
        shutil.copy(FACE_APP, os.path.join(face, "app.exe"))
        plain = os.path.join(self.work, "plain")
        harness.write_files(plain, {"app.exe": self.echo})
        templates = {}
        for folder, output in ((face, "FaceTool.exe"), (plain, "Plain Tool.exe")):
            exe = os.path.join(self.work, output)
            subprocess.run([PACK, "build", folder, "--main", "app.exe", "--output", exe, "--level", "3"],
                           check=True, capture_output=True)
            templates[output] = self.embedded_template(exe)
        # FaceTool.exe is named after neither the product nor app.exe: an
        # application built on that program, under its own name.
        self.assertEqual(templates["FaceTool.exe"], "{CACHE_DIR}\\Face test\\FaceTool\\{PAYLOAD_ID}")
        self.assertEqual(templates["Plain Tool.exe"], "{CACHE_DIR}\\Plain Tool\\{PAYLOAD_ID}")

    def test_two_applications_on_one_runtime_keep_their_folders(self):
        # Both packed with the same main program and its version information
        # (a runtime's: here the face test program, product "Face test"),
        # from folders of their own: each has its folder, and alternate
        # starts rewrite and remove nothing.
        runtime = open(FACE_APP, "rb").read().replace(b'level="requireAdministrator"', b'level="asInvoker"           ')
        cache = os.path.join(self.work, "cache")
        env = {"VORTEL_ONEFILE_CACHE_DIR": harness.winpath(cache)}
        exes = {}
        for name, extra in (("tsc", []), ("lint", []), ("face_app-2", []), ("Named", ["--app-name", "Acme/Tool"]),
                            ("Branded", ["--version-info", "ProductName=Branded Tool"])):
            app = os.path.join(self.work, "app-" + name)
            harness.write_files(app, {"face_app.exe": runtime, "lib/%s.js" % name: name.encode() * 100})
            exes[name] = os.path.join(self.work, "out", name + ".exe")
            subprocess.run([PACK, "build", app, "--main", "face_app.exe", "--output", exes[name], "--level", "3",
                            "--quiet", *extra], check=True)
        folders = {name: self.embedded_template(exe) for name, exe in exes.items()}
        self.assertEqual(folders, {"tsc": "{CACHE_DIR}\\Face test\\tsc\\{PAYLOAD_ID}",
                                   "lint": "{CACHE_DIR}\\Face test\\lint\\{PAYLOAD_ID}",
                                   "face_app-2": "{CACHE_DIR}\\Face test\\{PAYLOAD_ID}",
                                   "Named": "{CACHE_DIR}\\Acme\\Tool\\{PAYLOAD_ID}",
                                   "Branded": "{CACHE_DIR}\\Branded Tool\\{PAYLOAD_ID}"})
        seen = {}
        for round_ in range(3):
            for name in ("tsc", "lint"):
                self.assertEqual(harness.run(exes[name], env=env)[0], 0, (round_, name))
                found = [os.path.join(d, f) for d, _, files in os.walk(cache) for f in files if f == name + ".js"]
                self.assertEqual(len(found), 1, found)
                inode = os.stat(found[0]).st_ino
                self.assertEqual(seen.setdefault(name, (found[0], inode)), (found[0], inode), (round_, name))
        for bad in ("a:b", "", "x\\..\\y", "{PID}"):
            proc = subprocess.run([PACK, "build", os.path.join(self.work, "app-tsc"), "--main", "face_app.exe",
                                   "--output", os.path.join(self.work, "bad.exe"), "--app-name", bad],
                                  capture_output=True)
            self.assertEqual(proc.returncode, 1, bad)
            self.assertIn(b"--app-name takes folder names", proc.stderr)

    def patched(self, exe, old, new):
        """exe with its template's text replaced (same length), as a producer
        other than this packer might have written it."""
        with open(exe, "rb") as f:
            image = f.read()
        at = image.index(old.encode("utf-16-le") + b"\0\0")
        image = image[:at] + new.encode("utf-16-le") + image[at + 2 * len(new):]
        path = exe[:-4] + "-patched.exe"
        with open(path, "wb") as f:
            f.write(image)
        return path

    def test_templates_with_slashes_and_an_empty_one(self):
        app = self.app("app", {"lib/a.dll": b"library"})
        windows = harness.winpath(os.path.join(self.work, "vendor", "app"))
        exe = self.build(app, "slash.exe", template=windows.replace("\\", "/"))
        # The packer writes "\"; a template holding "/" still works.
        with open(exe, "rb") as f:
            self.assertIn((windows + "\0").encode("utf-16-le"), f.read())
        self.start_verified(exe, app, "packed with /")
        shutil.rmtree(os.path.join(self.work, "vendor"))
        slashed = self.patched(exe, windows, windows.replace("\\", "/"))
        self.start_verified(slashed, app, "a template holding /")
        self.assertTrue(os.path.isfile(os.path.join(self.work, "vendor", "app", "lib", "a.dll")))
        # Empty: refused by the packer, and by the launcher with the
        # expansion report.
        done = subprocess.run([PACK, "build", app, "--main", "echo_child.exe", "--output",
                               os.path.join(self.work, "empty.exe"), "--template", ""], capture_output=True)
        self.assertEqual((done.returncode, done.stderr), (1, b"Error, --template is empty\n"))
        empty = self.patched(exe, windows, "\0" * len(windows))
        self.assertEqual(harness.run(empty), (3, b"", b"Error, couldn't runtime expand spec ''.\n"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
