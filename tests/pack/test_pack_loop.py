#!/usr/bin/env python3
"""The packer in a developer's loop: help and version, the summary line and
--quiet, mistakes reported before any compression, the subsystem taken from
the main program, build --payload equal to build from the folder, and an
interrupted build that leaves nothing behind. Runs the tree's own packer."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
import pe_reader  # noqa: E402
from payloads import tiny_program  # noqa: E402

PACK = sys.argv[1]
FACE_APP = sys.argv[2] if len(sys.argv) > 2 else ""


def write(root, relative, data):
    harness.write_files(root, {relative: data})


class PackLoop(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vortel-pack-loop-")
        self.app = os.path.join(self.tmp, "app")
        write(self.app, "Main.exe", tiny_program())
        write(self.app, "data/a.txt", b"a" * 5000)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def pack(self, *args):
        return harness.run(PACK, *args)

    def test_help_version_and_errors(self):
        for args in (["--help"], ["-h"], ["/?"], ["help", "build"], ["build", "--help"]):
            with self.subTest(args):
                status, out, err = self.pack(*args)
                self.assertEqual((status, err), (0, b""))
                for option in (b"--template", b"--level", b"--quiet", b"--gui", b"Exit status", b"Ctrl+C: 130"):
                    self.assertIn(option, out)
        status, out, err = self.pack("--version")
        self.assertEqual((status, err), (0, b""))
        self.assertRegex(out, rb"^vortel-pack \d+\.\d+\.\d+\n$")
        for args in ([], ["frobnicate"], ["list"], ["create", self.app]):
            with self.subTest(args):
                status, out, err = self.pack(*args)
                self.assertEqual((status, out), (1, b""))
                self.assertTrue(err.startswith(b"Error, "), err)
        # An option that needs a value, given last, says so; a missing icon
        # says why it cannot be read.
        out_file = os.path.join(self.tmp, "app.exe")
        build = ["build", self.app, "--main", "Main.exe", "--output", out_file]
        for option in ("--stamp", "--depfile", "--icon", "--template", "--level", "--check-files"):
            with self.subTest(option):
                self.assertEqual(self.pack(*build, option), (1, b"", b"Error, %s needs a value\n" % option.encode()))
            with self.subTest(option, command="create"):
                if option in ("--stamp", "--depfile", "--level"):
                    self.assertEqual(self.pack("create", self.app, "--main", "Main.exe", "--output", out_file, option),
                                     (1, b"", b"Error, %s needs a value\n" % option.encode()))
        # One of build's options given to create, with its value: not
        # create's, and said so (never "needs a value").
        for option in ("--arg", "--icon", "--template"):
            with self.subTest(option, command="create", given="a value"):
                status, out, err = self.pack("create", self.app, "--main", "Main.exe", "--output", out_file, option,
                                             "x")
                self.assertEqual((status, out), (1, b""))
                self.assertTrue(err.startswith(b"Error, %s is no option of this command\n" % option.encode()), err)
        status, out, err = self.pack(*build, "--icon", os.path.join(self.tmp, "missing.ico"))
        self.assertEqual((status, out), (1, b""))
        self.assertRegex(err, rb"^Error, cannot read the icon .*missing\.ico: \S.*\n$")

    def test_json_results(self):
        import json
        payload = os.path.join(self.tmp, "p.payload")
        write(self.app, "data/\u00e9t\u00e9.txt", b"q")
        self.assertEqual(self.pack("create", self.app, "--main", "Main.exe", "--output", payload, "--level", "3")[0], 0)
        status, out, _ = self.pack("list", "--json", payload)
        self.assertEqual(status, 0)
        names = [e["name"] for e in json.loads(out)["entries"]]
        self.assertEqual(names[0], "Main.exe")
        self.assertIn("data\\\u00e9t\u00e9.txt", names)
        status, out, _ = self.pack("verify", payload, "--json")
        self.assertEqual((status, json.loads(out)["ok"], json.loads(out)["entries"]), (0, True, len(names)))
        with open(payload, "rb") as f:
            cut = f.read()[:-40]
        write(self.tmp, "cut.payload", cut)
        for command in ("list", "verify"):
            status, out, err = self.pack(command, "--json", os.path.join(self.tmp, "cut.payload"))
            self.assertEqual(status, 2)
            self.assertEqual(json.loads(out), {"ok": False, "error": err.decode().strip()})

    def test_summary_line_and_quiet(self):
        out_file = os.path.join(self.tmp, "app.exe")
        status, out, err = self.pack("build", self.app, "--main", "Main.exe", "--output", out_file, "--level", "3")
        self.assertEqual(status, 0, err)
        # The tiny main program has no icon: a note, and nothing else, on stderr.
        self.assertTrue(all(line.startswith(b"note: ") for line in err.splitlines()), err)
        # The executable carries the launcher, so it is larger than this
        # small folder: the share named is the payload's.
        summary = re.match(rb"^packed 2 files, (\d+) bytes into an executable of (\d+) bytes \(payload \d+\.\d% of "
                           rb"the input\) in \d+\.\d s: .*app\.exe\n$", out)
        self.assertTrue(summary, out)
        self.assertEqual(int(summary.group(1)), len(tiny_program()) + 5000)
        self.assertEqual(int(summary.group(2)), os.path.getsize(out_file))
        if not harness.WINDOWS:
            # An executable, for Wine and for tools that check.
            self.assertTrue(os.stat(out_file).st_mode & 0o111, oct(os.stat(out_file).st_mode))
        payload = os.path.join(self.tmp, "app.payload")
        status, out, err = self.pack("create", self.app, "--main", "Main.exe", "--output", payload, "--level", "3")
        summary = re.match(rb"^packed 2 files, (\d+) bytes into a payload of (\d+) bytes \(payload (\d+\.\d)% of "
                           rb"the input\) in \d+\.\d s: .*app\.payload\n$", out)
        self.assertTrue(summary, out)
        self.assertEqual(int(summary.group(2)), os.path.getsize(payload))
        self.assertAlmostEqual(float(summary.group(3)), 100.0 * os.path.getsize(payload) / int(summary.group(1)),
                               delta=0.05)
        status, out, err = self.pack("build", self.app, "--main", "Main.exe", "--output", out_file, "--level", "3",
                                     "--quiet", "--threads", "200")
        self.assertEqual((status, out, err), (0, b"", b""))
        # From a payload: what was built from what, never "0 files"; the
        # note about the icon names the payload, not a temporary copy.
        status, out, err = self.pack("build", "--payload", payload, "--output", out_file)
        self.assertEqual(status, 0, err)
        self.assertRegex(out, rb"^built an executable of %d bytes from the payload .*app\.payload \(%d bytes\) in "
                         rb"\d+\.\d s: .*app\.exe\n$" % (os.path.getsize(out_file), os.path.getsize(payload)))
        self.assertIn(b"note: the main program of ", err)
        self.assertNotIn(b"~vortel-pack", err)
        # An output Windows would not start by name is worth a warning,
        # even with --quiet.
        status, out, err = self.pack("build", self.app, "--main", "Main.exe", "--output",
                                     os.path.join(self.tmp, "app.bin"), "--level", "3", "--quiet")
        self.assertEqual((status, out), (0, b""))
        self.assertRegex(err, rb"^warning: .*app\.bin does not end in \.exe: .*\n$")

    @unittest.skipIf(harness.WINDOWS or not shutil.which("script"), "a Linux terminal, through script")
    def test_progress_on_a_terminal_follows_the_compressor(self):
        write(self.app, "big.bin", os.urandom(64 << 20))
        out_file = os.path.join(self.tmp, "p.payload")
        command = " ".join("'%s'" % a for a in [PACK, "create", self.app, "--main", "Main.exe", "--output", out_file,
                                                 "--level", "9", "--threads", "2"])
        shown = subprocess.run(["script", "-qec", command, "/dev/null"], capture_output=True).stdout
        lines = [line for line in shown.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n") if line.strip()]
        updates = [line for line in lines if line.startswith(b"compressed ")]
        self.assertTrue(updates, shown)
        # However the updates fell, each one is a state the compressor was
        # in (never past the whole, never a negative time), and the last is
        # the finished frame.
        for update in updates[:-1]:
            self.assertRegex(update, rb"^compressed [\d.]+ of [\d.]+ MB \((\d|\d\d|100)%\), [\d.]+ MB/s"
                                     rb"(, about \d+ s left)? *$")
        final = re.match(rb"^compressed ([\d.]+) of ([\d.]+) MB \(100%\), [\d.]+ MB/s, done in [\d.]+ s *$",
                         updates[-1])
        self.assertTrue(final, updates[-1])
        self.assertEqual(final.group(1), final.group(2))
        self.assertTrue(lines[-1].startswith(b"packed 3 files, "), lines[-1])

    @unittest.skipIf(harness.WINDOWS, "the build tools run on Linux")
    def test_depfile_read_by_ninja_and_make(self):
        # Names each tool gives a meaning to: the depfile escapes them.
        write(self.app, "data/a#b$c d.txt", b"odd")
        rules = {
            "build.ninja": "rule pack\n  command = %s create app --main Main.exe --output out.payload --depfile "
                           "out.d --quiet --level 1\n  depfile = out.d\nbuild out.payload: pack\n" % PACK,
            "Makefile": "out.payload:\n\t%s create app --main Main.exe --output out.payload --depfile out.d "
                        "--quiet --level 1\n-include out.d\n" % PACK,
        }
        for tool, command in (("build.ninja", ["ninja", "-d", "explain"]), ("Makefile", ["make"])):
            with self.subTest(tool):
                for name in ("out.payload", "out.d", "build.ninja", "Makefile", ".ninja_log", ".ninja_deps"):
                    if os.path.exists(os.path.join(self.tmp, name)):
                        os.remove(os.path.join(self.tmp, name))
                write(self.tmp, tool, rules[tool].encode())
                runs = []
                for step in ("first", "again", "touched", "once more"):
                    if step == "touched":
                        time.sleep(0.02)
                        os.utime(os.path.join(self.app, "data", "a#b$c d.txt"))
                    done = subprocess.run(command, cwd=self.tmp, capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    runs.append("create app" in done.stdout)
                self.assertEqual(runs, [True, False, True, False], tool)

    def other_packer(self, old, new):
        """A copy of the packer with a text changed: another version, or
        other launcher stubs inside it (their DOS message)."""
        with open(PACK, "rb") as f:
            image = f.read()
        self.assertIn(old, image)
        path = os.path.join(self.tmp, "other-%s-%s" % (len(os.listdir(self.tmp)), os.path.basename(PACK)))
        with open(path, "wb") as f:
            f.write(image.replace(old, new))
        os.chmod(path, 0o755)
        return path

    def test_a_stamp_skips_work_and_keeps_an_identical_output(self):
        out_file = os.path.join(self.tmp, "app.exe")
        stamp = os.path.join(self.tmp, "app.stamp")
        depfile = os.path.join(self.tmp, "app.d")
        version = re.search(rb"vortel-pack (\S+)", self.pack("--version")[1]).group(1)
        packers = {
            "this packer": PACK,
            "another version": self.other_packer(version + b"\0", version[:-1] + b"9\0"),
            "other stubs": self.other_packer(b"cannot be run in DOS mode", b"can't  be run in DOS mode"),
        }

        def build(*extra, packer="this packer"):
            status, out, err = harness.run(packers[packer], "build", self.app, "--main", "Main.exe", "--output",
                                           out_file, "--stamp", stamp, "--depfile", depfile, "--level", "3", *extra)
            self.assertEqual(status, 0, err)
            return out.startswith(b"up to date: "), os.stat(out_file).st_mtime_ns

        def contents():
            with open(out_file, "rb") as f:
                return f.read()

        worked, made = build()
        self.assertFalse(worked)
        first = contents()
        time.sleep(0.02)
        data = os.path.join(self.app, "data", "a.txt")
        cases = [
            # (label, change, skipped, output rewritten, packer)
            ("nothing changed", lambda: None, True, False, "this packer"),
            ("a file touched, same bytes", lambda: os.utime(data), False, False, "this packer"),
            ("a file changed", lambda: write(self.app, "data/a.txt", b"b" * 5000), False, True, "this packer"),
            ("a file added", lambda: write(self.app, "data/new.txt", b"new"), False, True, "this packer"),
            ("a file removed", lambda: os.remove(os.path.join(self.app, "data", "new.txt")), False, True,
             "this packer"),
            ("the output removed", lambda: os.remove(out_file), False, True, "this packer"),
            ("the output changed", lambda: write(self.tmp, "app.exe", b"MZ not ours"), False, True, "this packer"),
            ("the depfile removed", lambda: os.remove(depfile), False, False, "this packer"),
            ("the depfile changed", lambda: write(self.tmp, "app.d", b"x: y\n"), False, False, "this packer"),
            ("nothing changed again", lambda: None, True, False, "this packer"),
            ("another packer version", lambda: None, False, False, "another version"),
            ("the same again", lambda: None, True, False, "another version"),
            ("a packer with other stubs", lambda: None, False, True, "other stubs"),
            ("back to this packer", lambda: None, False, True, "this packer"),
        ]
        for label, change, skipped, rewritten, packer in cases:
            with self.subTest(label):
                before = os.stat(out_file).st_mtime_ns if os.path.exists(out_file) else None
                change()
                changed = os.stat(out_file).st_mtime_ns if os.path.exists(out_file) else None
                was_skipped, made = build(packer=packer)
                self.assertEqual(was_skipped, skipped)
                self.assertEqual(made != changed, rewritten, (before, changed, made))
                with open(depfile, "rb") as f:
                    self.assertIn(b"app.exe:", f.read())  # rewritten whenever it was not as left
                time.sleep(0.02)
        # Other arguments are another build.
        self.assertFalse(build("--gui")[0])
        self.assertTrue(build("--gui")[0])
        self.assertNotEqual(contents(), first)

    def test_a_packer_upgraded_in_place_builds_again(self):
        # Its code changed, its version and stubs not (an upgrade, or a
        # rebuild): the packer's own file is one of the run's inputs.
        packer = os.path.join(self.tmp, "bin", os.path.basename(PACK))
        os.makedirs(os.path.dirname(packer))
        shutil.copy(PACK, packer)
        out_file, stamp = os.path.join(self.tmp, "app.exe"), os.path.join(self.tmp, "app.stamp")

        def skipped():
            status, out, err = harness.run(packer, "build", self.app, "--main", "Main.exe", "--output", out_file,
                                           "--stamp", stamp, "--level", "3")
            self.assertEqual(status, 0, err)
            return out.startswith(b"up to date: ")

        self.assertFalse(skipped())
        self.assertTrue(skipped())
        time.sleep(0.02)
        upgraded = self.other_packer(b"build takes an APP_DIR", b"build takes an APP-DIR")
        os.replace(upgraded, packer)
        self.assertFalse(skipped())
        self.assertTrue(skipped())

    def test_mistakes_are_reported_before_any_compression(self):
        # A FIFO in the folder stops collecting it: a mistake reported instead
        # was found before the folder was read at all.
        if not harness.WINDOWS:
            os.mkfifo(os.path.join(self.app, "stop-here"))
        write(self.app, "lib.dll", tiny_program(dll=True))
        write(self.tmp, "bad.ico", b"not an icon")
        out_file = os.path.join(self.tmp, "out", "app.exe")
        build = ["build", self.app, "--output", out_file]
        cases = [
            ("bad icon", ["--main", "Main.exe", "--icon", os.path.join(self.tmp, "bad.ico")],
             b"not a usable .ico file"),
            ("missing icon", ["--main", "Main.exe", "--icon", os.path.join(self.tmp, "none.ico")], b"cannot read"),
            ("a DLL as main", ["--main", "lib.dll"], b"the main program is a DLL"),
            ("not a program as main", ["--main", "data/a.txt"], b"is not a Windows executable"),
            ("unknown placeholder", ["--main", "Main.exe", "--template", "{CACHE_DIR}\\{VERSION}"],
             b"unknown placeholder {VERSION}"),
            ("relative template", ["--main", "Main.exe", "--template", "cache/app"], b"must be an absolute path"),
            # Templates the launcher could only expand to nothing, or to a
            # folder relative to wherever it is started from.
            ("unclosed placeholder", ["--main", "Main.exe", "--template", "{CACHE_DIR\\App"], b"never closed"),
            ("a \"{\" at the end", ["--main", "Main.exe", "--template", "{CACHE_DIR}\\App{"], b"never closed"),
            ("a \"{\" inside a placeholder", ["--main", "Main.exe", "--template", "{CACHE_{DIR}\\App"],
             b"never closed"),
            ("begins with the payload id", ["--main", "Main.exe", "--template", "{PAYLOAD_ID}"],
             b"must be an absolute path"),
            ("begins with the process id", ["--main", "Main.exe", "--template", "{PID}\\App"],
             b"must be an absolute path"),
            ("begins with the time", ["--main", "Main.exe", "--template", "{time}-App"], b"must be an absolute path"),
            ("--console and --gui", ["--main", "Main.exe", "--console", "--gui"], b"exclude each other"),
            ("--check-files misspelt", ["--main", "Main.exe", "--check-files", "contents"],
             b"--check-files takes listing or content, not 'contents'"),
            ("--check-files twice", ["--main", "Main.exe", "--check-files", "listing", "--check-files", "content"],
             b"--check-files is given twice"),
            # Which of two values was meant is not the packer's to guess.
            ("--level twice", ["--main", "Main.exe", "--level", "3", "--level", "19"], b"--level is given twice"),
            ("--threads twice", ["--main", "Main.exe", "--threads", "1", "--threads", "2"],
             b"--threads is given twice"),
            ("--main twice", ["--main", "Main.exe", "--main", "Main.exe"], b"--main is given twice"),
            ("--output twice", ["--main", "Main.exe", "--output", out_file], b"--output is given twice"),
            ("--template twice", ["--main", "Main.exe", "--template", "C:\\a", "--template", "C:\\b"],
             b"--template is given twice"),
            ("--icon twice", ["--main", "Main.exe", "--icon", "a.ico", "--icon", "b.ico"], b"--icon is given twice"),
            ("--depfile twice", ["--main", "Main.exe", "--depfile", "a.d", "--depfile", "b.d"],
             b"--depfile is given twice"),
            ("two folders", ["--main", "Main.exe", self.app], b"APP_DIR is given twice"),
        ]
        # A misspelt folder is named as what it is, not as a missing program.
        for command in ("build", "create"):
            cases.append(("misspelt folder, " + command, [None, command, self.app + "-typo", "--main", "Main.exe",
                                                         "--output", out_file], b"APP_DIR not found: "))
        for label, extra, message in cases:
            with self.subTest(label):
                status, out, err = self.pack(*(extra[1:] if extra[0] is None else build + extra))
                self.assertEqual((status, out), (1, b""), err)
                self.assertIn(message, err)
                self.assertEqual([n for n in os.listdir(self.tmp) if "~vortel-pack" in n], [])
                self.assertFalse(os.path.exists(out_file))

    def test_subsystem_follows_the_main_program(self):
        write(self.app, "Console.exe", tiny_program(subsystem=3))
        cases = [("Main.exe", (), 2), ("Console.exe", (), 3), ("Console.exe", ("--gui",), 2),
                 ("Main.exe", ("--console",), 3)]
        for main, extra, subsystem in cases:
            with self.subTest(main=main, extra=extra):
                out_file = os.path.join(self.tmp, "sub.exe")
                status, _, err = self.pack("build", self.app, "--main", main, "--output", out_file, "--level", "3",
                                           *extra)
                self.assertEqual(status, 0, err)
                with open(out_file, "rb") as f:
                    self.assertEqual(pe_reader.Pe(f.read()).subsystem, subsystem)

    def test_build_from_a_payload_equals_build_from_the_folder(self):
        if FACE_APP:
            shutil.copy(FACE_APP, os.path.join(self.app, "Main.exe"))
        common = ["--template", "{CACHE_DIR}\\loop\\{PAYLOAD_ID}", "--level", "3", "--threads", "1"]
        # One name for both: without version information it names the
        # application in the executable.
        from_folder = os.path.join(self.tmp, "from folder", "app.exe")
        payload = os.path.join(self.tmp, "app.payload")
        from_payload = os.path.join(self.tmp, "from payload", "app.exe")
        self.assertEqual(self.pack("build", self.app, "--main", "Main.exe", "--output", from_folder, *common)[0], 0)
        self.assertEqual(self.pack("create", self.app, "--main", "Main.exe", "--output", payload, "--level", "3",
                                   "--threads", "1")[0], 0)
        status, _, err = self.pack("build", "--payload", payload, "--output", from_payload, *common[:2])
        self.assertEqual(status, 0, err)
        with open(from_folder, "rb") as a, open(from_payload, "rb") as b:
            self.assertTrue(a.read() == b.read())

    @unittest.skipIf(harness.WINDOWS, "signals reach the Linux packer")
    def test_interrupted_build_leaves_nothing_behind(self):
        write(self.app, "big.bin", os.urandom(48 << 20))
        out_file = os.path.join(self.tmp, "app.exe")
        write(self.tmp, "app.exe", b"the previous build")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig):
                proc = subprocess.Popen([PACK, "build", self.app, "--main", "Main.exe", "--output", out_file,
                                         "--level", "19", "--threads", "1", "--force"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.time() + 60
                while not [n for n in os.listdir(self.tmp) if "~vortel-pack" in n] and time.time() < deadline:
                    time.sleep(0.01)
                time.sleep(0.3)  # well inside compression
                proc.send_signal(sig)
                proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 128 + sig)
                self.assertEqual([n for n in os.listdir(self.tmp) if "~vortel-pack" in n], [])
                with open(out_file, "rb") as f:
                    self.assertEqual(f.read(), b"the previous build")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
