#!/usr/bin/env python3
"""The real launcher on a busy desktop, under Wine: DLLs planted beside it,
other programs holding its files for a moment or for good, a running older
version, one folder reached under several spellings, leftovers of killed
passes, and payloads whose producer stored checksum 0 for an empty file."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from payloads import DECODE_ERROR, LAUNCHER_DECODE_ERROR, entries_payload  # noqa: E402

PACK, ECHO, PLANTED, HOLD, SHORT_PATH = sys.argv[1:6]

# Names of DLLs that system code loads, or that a program importing shell32
# pulls in, under Wine or Windows.
SYSTEM_NAMES = ["shcore", "shell32", "version", "userenv", "profapi", "uxtheme", "cryptbase", "dwmapi", "shlwapi",
                "ole32", "advapi32", "user32", "bcrypt", "gdi32", "sechost", "combase", "rpcrt4", "imm32", "comctl32",
                "cryptsp", "wintrust", "msasn1", "ntmarta", "propsys", "windows.storage", "kernel.appcore"]


def leftovers(target):
    """The launcher's own names under target (in any case, as Windows
    matches them), but its record and in-use marker."""
    return sorted(os.path.relpath(p, target) for p in glob.glob(os.path.join(target, "**", "*"), recursive=True)
                  if os.path.basename(p).lower().startswith("~vortel-onefile")
                  and os.path.basename(p) not in ("~vortel-onefile.record", "~vortel-onefile.inuse"))


def Holder(path):
    return harness.Holder(HOLD, path)


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="vortel-desktop-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.base)
        self.target = os.path.join(self.work, "target")

    def app(self, name, files, echo_tail=b"", main="echo_child.exe"):
        """An application folder: the echo child as main (with echo_tail
        appended, to make versions differ) and files."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        with open(ECHO, "rb") as f:
            echo = f.read()
        harness.write_files(folder, dict(files, **{main: echo + echo_tail}))
        return folder

    def build(self, source, name, template=None, extra=(), main="echo_child.exe"):
        exe = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        args = ["--payload", source] if source.endswith(".payload") else [source, "--main", main]
        subprocess.run([PACK, "build", *args, "--template", template or harness.winpath(self.target),
                        "--output", exe, "--level", "3", *extra], check=True)
        return exe

    def verify_env(self, app, main="echo_child.exe"):
        """The echo child's list of app's files, named from main's folder."""
        listed = harness.verify_list(app, app + ".list")
        up = "..\\" * main.count("/")
        with open(listed) as f:
            lines = [line.split(" ", 2) for line in f.read().splitlines()]
        with open(listed, "w") as f:
            f.writelines("%s %s %s%s\n" % (crc, size, up, name) for crc, size, name in lines)
        return {"ECHO_VERIFY": harness.winpath(listed)}

    def assert_verified(self, result, label=""):
        status, out, err = result
        self.assertEqual(status, 0, (label, out, err))
        self.assertIn(b"verify ok\n", out, label)

    def test_dlls_planted_beside_the_executable_or_in_the_current_folder_never_load(self):
        app = self.app("app", {"data/x.txt": b"x"})
        exe = self.build(app, "downloads/setup.exe")
        cwd = os.path.join(self.work, "cwd")
        os.makedirs(cwd)
        for name in SYSTEM_NAMES:
            for folder in (os.path.dirname(exe), cwd):
                shutil.copy(PLANTED, os.path.join(folder, name + ".dll"))
        log = os.path.join(self.work, "planted.log")
        # Cold, then warm: the two starts take different paths.
        for start in ("cold", "warm"):
            result = harness.run(exe, env=dict(self.verify_env(app), PLANTED_LOG=harness.winpath(log)), cwd=cwd)
            self.assert_verified(result, start)
            self.assertFalse(os.path.exists(log), open(log).read() if os.path.exists(log) else "")
        # The fixture works: a program that loads one by name from its own
        # folder does run it.
        shutil.copy(PLANTED, os.path.join(self.target, "probe.dll"))
        harness.run(exe, env={"ECHO_LOAD_DLL": "probe.dll", "PLANTED_LOG": harness.winpath(log)})
        self.assertTrue(os.path.exists(log))
        # Only what the loader resolves before any of the launcher's code.
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, check=True).stdout
        imports = sorted(line.split(b":")[1].strip().lower() for line in headers.splitlines()
                         if line.strip().startswith(b"DLL Name:"))
        self.assertEqual(imports, [b"kernel32.dll", b"msvcrt.dll"])

    def test_the_childs_dll_search_leaves_out_the_current_folder(self):
        app = self.app("app", {})
        exe = self.build(app, "downloads/setup.exe")
        cwd = os.path.join(self.work, "cwd")
        os.makedirs(cwd)
        shutil.copy(PLANTED, os.path.join(cwd, "probe.dll"))
        log = os.path.join(self.work, "planted.log")
        # Wine's relay trace shows the launcher's calls with their arguments.
        calls = ["SetDllDirectoryW", "SetDefaultDllDirectories", "CreateProcessW"]
        harness.run("reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/d",
                    ";".join("KERNEL32." + c for c in calls), "/f")
        try:
            status, out, err = harness.run(exe, cwd=cwd, env={"WINEDEBUG": "+relay", "ECHO_LOAD_DLL_BY_NAME": "probe.dll",
                                                            "PLANTED_LOG": harness.winpath(log)})
        finally:
            harness.run("reg", "delete", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/f")
        self.assertEqual(status, 0, err[-2000:])
        made = [line for line in err.decode("utf-8", "replace").splitlines() if ":Call KERNEL32." in line]
        # The launcher's own thread (its maintenance run traces as well, and
        # the launcher starts it after the child).
        made = [line for line in made if line.split(":")[0] == made[0].split(":")[0]]
        self.assertEqual([line.split("KERNEL32.")[1].split("(")[0] for line in made][:3], calls, made)
        # The empty DLL directory, set first: Windows hands it on to the
        # child, whose own search then leaves out the folder it was started
        # from. Wine 8 neither hands it on nor honours an empty one (the
        # child below loads the planted DLL there); see docs/wine-notes.md.
        self.assertTrue(made[0].endswith('L"") ret=' + made[0].split(" ret=")[1]), made[0])
        self.assertIn(b"loaded by name " + harness.winpath(os.path.join(cwd, "probe.dll")).encode(), out)

    def test_brief_holds_are_waited_out_and_long_ones_reported(self):
        v1 = self.app("v1", {"data/held.bin": b"old data"})
        v2 = self.app("v2", {"data/held.bin": b"new data, longer"}, echo_tail=b"v2")
        exe1, exe2 = self.build(v1, "v1.exe"), self.build(v2, "v2.exe")
        for held in ("data/held.bin", "echo_child.exe"):
            with self.subTest(held=held):
                shutil.rmtree(self.target, ignore_errors=True)
                self.assert_verified(harness.run(exe1, env=self.verify_env(v1)), "v1 first")
                # Held without delete sharing: it can be neither replaced nor
                # set aside until the holder lets go.
                holder = Holder(os.path.join(self.target, *held.split("/")))
                timer = holder.release_after(1.5)
                self.assert_verified(harness.run(exe2, env=self.verify_env(v2)), "held 1.5 s")
                timer.join()

                shutil.rmtree(self.target, ignore_errors=True)
                self.assert_verified(harness.run(exe1, env=self.verify_env(v1)), "v1 again")
                holder = Holder(os.path.join(self.target, *held.split("/")))
                try:
                    began = time.monotonic()
                    status, out, err = harness.run(exe2)
                    took = time.monotonic() - began
                finally:
                    holder.release()
                path = harness.winpath(os.path.join(self.target, *held.split("/"))).encode()
                self.assertEqual((status, out, err),
                                 (2, b"", b"Error, failed to open '" + path + b"' for writing.\n"))
                # It waited its documented time (3 s) before reporting.
                self.assertGreaterEqual(took, 3.0)

    def test_a_stalled_pass_keeps_the_data_it_has_not_read(self):
        # The decoder runs ahead of the pass by a few 1 MiB buffers. Here the
        # pass stalls (a held file it must replace) in the middle of a
        # buffer whose rest is the next file's data, long enough for the
        # decoder to fill every other buffer: it must wait, never overwrite
        # the buffer still being read.
        big = __import__("random").Random(9).randbytes(9 << 20)
        v1 = self.app("v1", {"a.bin": b"old a", "b.bin": big})
        v2 = self.app("v2", {"a.bin": b"new a, held while replaced", "b.bin": big[::-1]}, echo_tail=b"v2")
        exe1, exe2 = self.build(v1, "v1.exe"), self.build(v2, "v2.exe")
        self.assert_verified(harness.run(exe1, env=self.verify_env(v1)), "v1")
        holder = Holder(os.path.join(self.target, "a.bin"))
        timer = holder.release_after(1.5)
        self.assert_verified(harness.run(exe2, env=self.verify_env(v2)), "v2 after a stall")
        timer.join()

    def test_a_new_version_starts_while_the_old_one_runs(self):
        with open(PLANTED, "rb") as f:
            dll = f.read()
        v1 = self.app("v1", {"lib.dll": dll, "data/open.bin": b"v1 data " * 100, "data/same.txt": b"same"})
        v2 = self.app("v2", {"lib.dll": dll + b"v2", "data/open.bin": b"v2 data", "data/same.txt": b"same"},
                      echo_tail=b"version 2")
        exe1, exe2 = self.build(v1, "v1.exe"), self.build(v2, "v2.exe")
        go = os.path.join(self.work, "v1 may end")
        old = harness.start(exe1, env={"ECHO_LOAD_DLL": "lib.dll", "ECHO_HOLD_FILE": "data\\open.bin",
                                       "ECHO_WAIT_FILE": harness.winpath(go)})
        try:
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(self.target, "~vortel-onefile.record")) and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)  # the child has started and holds its files
            self.assert_verified(harness.run(exe2, env=self.verify_env(v2)), "v2 while v1 runs")
            self.assertTrue(leftovers(self.target), "v1's files were set aside")
        finally:
            open(go, "w").close()
        out, err = old.communicate(timeout=60)
        # v1's child ran to its end on its own files.
        self.assertEqual(old.returncode, 0, err)
        held = b"v1 data " * 100
        self.assertIn(b"held %08x %d\n" % (zlib.crc32(held), len(held)), harness.fold(out))
        self.assertNotIn(b"failed", out)
        # Something of the old program's changed one of its set-aside files
        # (the library, named with its size) before it ended: that one is
        # the program's now.
        set_aside = leftovers(self.target)
        changed = [name for name in set_aside if "-s%016x-" % len(dll) in name]
        self.assertEqual(len(changed), 1, set_aside)
        with open(os.path.join(self.target, changed[0]), "ab") as f:
            f.write(b" and what the program wrote")
        # Once v1 has ended, the next start removes what was set aside, but
        # for that file.
        self.assert_verified(harness.run(exe2, env=self.verify_env(v2)), "v2 after v1 ended")
        self.assertEqual(leftovers(self.target), changed)
        os.remove(os.path.join(self.target, changed[0]))

        # A file the old program holds without delete sharing (a data file it
        # writes) can be neither replaced nor set aside: the report names it.
        self.assert_verified(harness.run(exe1, env=self.verify_env(v1)), "back to v1")
        holder = Holder(os.path.join(self.target, "data", "open.bin"))
        try:
            status, out, err = harness.run(exe2)
        finally:
            holder.release()
        path = harness.winpath(os.path.join(self.target, "data", "open.bin")).encode()
        self.assertEqual((status, err), (2, b"Error, failed to open '" + path + b"' for writing.\n"))

    def test_one_folder_under_several_spellings_takes_one_lock(self):
        rng = __import__("random").Random(3)
        app = self.app("app", {"lib/big.dll": rng.randbytes(3 << 20), "data/a.txt": b"a" * 100000,
                               "data/b.txt": b"b"})
        self.target = os.path.join(self.work, "a long folder name", "target")
        link = os.path.join(self.work, "link")
        os.symlink(self.target, link)
        env = self.verify_env(app)
        for round_ in range(2):
            shutil.rmtree(self.target, ignore_errors=True)
            os.makedirs(self.target)
            status, out, _ = harness.run(SHORT_PATH, harness.winpath(self.target))
            short = out.decode().strip()
            self.assertEqual(status, 0)
            self.assertNotEqual(short.lower(), harness.winpath(self.target).lower())
            spellings = [harness.winpath(self.target), short, harness.winpath(link),
                         harness.winpath(self.target).upper()]
            exes = [self.build(app, "spelling%d.exe" % i, template=t) for i, t in enumerate(spellings)]
            starts = [harness.start(exes[i % len(exes)], env=env) for i in range(16)]
            for n, proc in enumerate(starts):
                out, err = proc.communicate(timeout=300)
                self.assert_verified((proc.returncode, harness.fold(out), harness.fold(err)),
                                     "round %d start %d (%s)" % (round_, n, spellings[n % len(spellings)]))

    def test_leftovers_of_killed_passes_are_removed(self):
        # "lib" and "lic": neighbours in the payload's order whose folder
        # names have one length, each looked at for itself. A warm start
        # finds them in the listings of its check; with the main program in
        # a folder of its own, no entry lies in the target itself.
        outside = os.path.join(self.work, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"not the launcher's")
        in_target = ["~vortel-onefile-77-0.new", "~vortel-onefile.record-77"]
        everywhere = in_target + ["data/sub/~vortel-onefile-77-3.new", "lib/~vortel-onefile.partial",
                                  "lib/~vortel-onefile-12-0.old", "lic/~vortel-onefile-77-4.new"]
        upper_case = ["lic/~VORTEL-ONEFILE-77-5.NEW"]
        starts = [("cold", everywhere), ("warm", everywhere), ("warm", in_target), ("warm", upper_case)]
        for main in ("echo_child.exe", "bin/echo_child.exe"):
            shutil.rmtree(self.target, ignore_errors=True)
            label = main.replace("/", "-")
            app = self.app("app-" + label, {"data/sub/x.txt": b"x", "lib/y.dll": b"y", "lic/z.dll": b"z"}, main=main)
            exe = self.build(app, "app-%s.exe" % label, main=main)
            for start, planted in starts:
                with self.subTest(main=main, start=start, planted=planted):
                    harness.write_files(self.target, {name: b"left by a killed pass" for name in planted})
                    # A link under a leftover's name: it may go, never its target.
                    link = os.path.join(self.target, "data", "~vortel-onefile-78-0.new")
                    if os.path.lexists(link):
                        os.remove(link)
                    os.makedirs(os.path.dirname(link), exist_ok=True)
                    os.symlink(outside, link)
                    self.assert_verified(harness.run(exe, env=self.verify_env(app, main)), start)
                    self.assertEqual([n for n in leftovers(self.target) if not n.endswith("78-0.new")], [])
                    with open(outside, "rb") as f:
                        self.assertEqual(f.read(), b"not the launcher's")

    def test_checksum_0_stored_for_an_empty_file(self):
        with open(ECHO, "rb") as f:
            echo = f.read()
        cases = [
            ("empty file stored with 0", [("echo_child.exe", echo), ("empty.txt", b"", 0)], True),
            ("data stored with 0", [("echo_child.exe", echo), ("hello.txt", b"hello", 0)], False),
        ]
        for label, entries, starts in cases:
            with self.subTest(label):
                shutil.rmtree(self.target, ignore_errors=True)
                payload = os.path.join(self.work, "zero.payload")
                with open(payload, "wb") as f:
                    f.write(entries_payload(entries))
                exe = self.build(payload, "zero.exe")
                done = subprocess.run([PACK, "verify", payload], capture_output=True)
                verify = (done.returncode, done.stdout, done.stderr)
                status, out, err = harness.run(exe)
                if starts:
                    self.assertEqual((verify[0], verify[2]), (0, b""), verify)
                    self.assertEqual(status, 0, (out, err))
                    self.assertEqual(os.path.getsize(os.path.join(self.target, "empty.txt")), 0)
                    # And again, warm.
                    self.assertEqual(harness.run(exe)[0], 0)
                else:
                    self.assertEqual(verify, (2, b"", DECODE_ERROR))
                    self.assertEqual((status, out, err), (2, LAUNCHER_DECODE_ERROR, b""))
                    self.assertFalse(os.path.exists(os.path.join(self.target, "hello.txt")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
