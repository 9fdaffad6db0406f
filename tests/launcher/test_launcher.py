#!/usr/bin/env python3
"""The real single-file executable under Wine, with a real child.

Launchers are built with `vortel-pack build` around an application folder
holding the echo child, whose report shows what the child received."""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
import pe_reader  # noqa: E402
from payloads import HEADER_ERROR  # noqa: E402

PACK, ECHO, QUILLBEAM, SPAWN_BARE, START_IN, CONSOLE_CHILD, WIN_PACK, FACE_APP, VERSION_PROBE = sys.argv[1:10]
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "payload")
ICON = os.path.join(DATA, "..", "icons", "two-images.ico")
SHOWN = "VORTEL_ONEFILE_PARENT;VORTEL_ONEFILE_DIRECTORY;VORTEL_ORIGINAL_ARGV0;VORTEL_TEST_CALLER"


def va_holds(section, rva):
    _, vsize, va, rsize, _ = section
    return va <= rva < va + max(vsize, rsize)


def parse_report(out):
    """The echo child's report: (arguments, variables, other lines by key)."""
    args, env, other = [], {}, {}
    for line in out.decode("utf-8").split("\n"):
        key, _, rest = line.partition(" ")
        if key == "arg":
            args.append(bytes.fromhex(rest).decode("utf-16-be"))
        elif key == "env":
            name, _, value = rest.partition("=")
            env[name] = value
        elif key:
            other[key] = rest
    return args, env, other


class Launcher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="vortel-launcher-")
        cls.app = os.path.join(cls.base, "app")
        os.makedirs(os.path.join(cls.app, "data", "sub"))
        shutil.copy(ECHO, os.path.join(cls.app, "echo_child.exe"))
        with open(os.path.join(cls.app, "data", "sub", "x.txt"), "wb") as f:
            f.write(b"data file")
        cls.target = os.path.join(cls.base, "target")
        cls.exe = cls.build("launcher.exe", cls.app, "--main", "echo_child.exe")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def build(cls, name, *source, template=None, extra=()):
        exe = os.path.join(cls.base, "bin dir", name)
        os.makedirs(os.path.dirname(exe), exist_ok=True)
        template = template if template is not None else harness.winpath(cls.target)
        subprocess.run([PACK, "build", *source, "--template", template, "--output", exe, "--level", "3",
                        *extra], check=True)
        return exe

    def launch(self, *args, exe=None, env=None, stdin=None):
        full_env = {"ECHO_SHOW_ENV": SHOWN}
        full_env.update(env or {})
        return harness.run(exe or self.exe, *args, env=full_env, stdin=stdin)

    def times(self):
        return {os.path.join(d, n): os.stat(os.path.join(d, n)).st_mtime_ns
                for d, _, files in os.walk(self.target) for n in files}

    def test_exit_status_is_the_childs(self):
        for code in (0, 3, 255):
            with self.subTest(code):
                status, _, _ = self.launch(env={"ECHO_EXIT_CODE": str(code)})
                self.assertEqual(status, code)

    def test_child_gets_arguments_environment_and_handles(self):
        args = ["a b", "", 'say "hi"', "tail\\", "C:\\dir with space\\", "\u00e9t\u00e9 \U0001F600"]
        status, out, err = self.launch(*args, env={"VORTEL_TEST_CALLER": "caller value", "ECHO_READ_STDIN": "1"},
                                       stdin=b"input bytes")
        self.assertEqual(status, 0, err)
        got_args, env, other = parse_report(out)
        self.assertEqual(got_args, [harness.winpath(self.exe)] + args)
        self.assertEqual(env["VORTEL_ONEFILE_PARENT"], other["parent"])
        self.assertEqual(env["VORTEL_ONEFILE_DIRECTORY"], harness.winpath(os.path.dirname(self.exe)))
        self.assertEqual(env["VORTEL_ORIGINAL_ARGV0"], harness.winpath(self.exe))
        self.assertEqual(env["VORTEL_TEST_CALLER"], "caller value")
        self.assertEqual(other["self"], harness.winpath(os.path.join(self.target, "echo_child.exe")))
        self.assertEqual(other["stdin"], "input bytes")
        self.assertEqual(err, b"echo child on stderr\n")

    def test_fixed_arguments_and_variables_reach_the_child(self):
        # --arg before the user's own, each expanded and given back whole;
        # --env set for the child; both shown by info and list.
        target = harness.winpath(self.target)
        fixed = ["{UNPACKED_DIR}\\data\\sub\\x.txt", "with space", 'say "hi"', "tail\\", "", "{payload_id}",
                 "{UNPACKED_DIR}\\dir with space\\"]
        env = ["APP_HOME={UNPACKED_DIR}\\data", "PLAIN=a=b", "VORTEL_TEST_CALLER=from the build"]
        exe = self.build("fixed.exe", self.app, "--main", "echo_child.exe",
                         extra=[x for a in fixed for x in ("--arg", a)] + [x for e in env for x in ("--env", e)])
        status, out, err = self.launch("user arg", "", exe=exe,
                                       env={"ECHO_SHOW_ENV": SHOWN + ";APP_HOME;PLAIN", "VORTEL_TEST_CALLER": "x"})
        self.assertEqual(status, 0, err)
        got_args, got_env, _ = parse_report(out)
        payload_id = self.embedded_payload_id(exe)
        expanded = [target + "\\data\\sub\\x.txt", "with space", 'say "hi"', "tail\\", "", payload_id,
                    target + "\\dir with space\\"]
        self.assertEqual(got_args, [harness.winpath(exe)] + expanded + ["user arg", ""])
        self.assertEqual((got_env["APP_HOME"], got_env["PLAIN"], got_env["VORTEL_TEST_CALLER"]),
                         (target + "\\data", "a=b", "from the build"))
        info = json.loads(subprocess.run([PACK, "info", "--json", exe], capture_output=True, check=True).stdout)
        self.assertEqual((info["arguments"], info["variables"]), (fixed, env))
        listing = subprocess.run([PACK, "list", exe], capture_output=True, check=True).stdout.decode()
        self.assertTrue(listing.endswith("".join("--arg %s\n" % a for a in fixed) +
                                         "".join("--env %s\n" % e for e in env)), listing)
        # The same bytes from the Windows packer, and from a payload.
        again = os.path.join(self.base, "from payload", "fixed.exe")
        options = [x for a in fixed for x in ("--arg", a)] + [x for e in env for x in ("--env", e)]
        payload = os.path.join(self.base, "fixed.payload")
        subprocess.run([PACK, "create", self.app, "--main", "echo_child.exe", "--output", payload, "--level", "3"],
                       check=True)
        subprocess.run([PACK, "build", "--payload", payload, "--template", target, "--output", again, *options],
                       check=True)
        windows_built = os.path.join(self.base, "from windows", "fixed.exe")
        status, _, err = harness.run(WIN_PACK, "build", harness.winpath(self.app), "--main", "echo_child.exe",
                                     "--template", target, "--output", harness.winpath(windows_built), "--level",
                                     "3", *options)
        self.assertEqual(status, 0, err)
        for other in (again, windows_built):
            with open(exe, "rb") as a, open(other, "rb") as b:
                self.assertTrue(a.read() == b.read(), other)

    def test_fixed_arguments_and_variables_that_cannot_be_used(self):
        # Refused at build in one line, no output; too long once expanded:
        # one line at start, status 2, nothing started.
        cases = [
            (["--arg", "{NOPE}"], b"--arg names an unknown placeholder {NOPE}"),
            (["--arg", "{UNPACKED_DIR"], b"--arg has a \"{\" that is never closed"),
            (["--env", "=value"], b"--env takes NAME=VALUE"),
            (["--env", "NOVALUE"], b"--env takes NAME=VALUE"),
            (["--env", "A={NOPE}"], b"--env names an unknown placeholder {NOPE}"),
            (["--arg", "x" * 33000], b"--arg: the arguments do not fit a command line"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra[1][:20]):
                out_file = os.path.join(self.base, "refused.exe")
                proc = subprocess.run([PACK, "build", self.app, "--main", "echo_child.exe", "--output", out_file,
                                       "--template", harness.winpath(self.target), *extra], capture_output=True)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertEqual(proc.stderr.count(b"\n"), 1, proc.stderr)
                self.assertFalse(os.path.exists(out_file))
        proc = subprocess.run([PACK, "build", self.app, "--main", "echo_child.exe", "--output",
                               os.path.join(self.base, "refused.exe"), "--template",
                               harness.winpath(self.target) + "\\{UNPACKED_DIR}"], capture_output=True)
        self.assertIn(b"--template cannot hold {UNPACKED_DIR}", proc.stderr)
        scripts = os.path.join(self.base, "scripts")
        for name in ("run.cmd", "RUN.BAT"):
            harness.write_files(scripts, {name: b"@echo off\r\n"})
            proc = subprocess.run([PACK, "build", scripts, "--main", name, "--output",
                                   os.path.join(self.base, "refused.exe")], capture_output=True)
            self.assertEqual(proc.returncode, 1)
            self.assertIn(b"the main program is a batch script", proc.stderr)
            self.assertIn(b"--main node.exe --arg {UNPACKED_DIR}\\app.js", proc.stderr)
        long_arg = "{UNPACKED_DIR}" * 100 + "x" * 31000
        exe = self.build("too-long.exe", self.app, "--main", "echo_child.exe", extra=["--arg", long_arg])
        shutil.rmtree(self.target, ignore_errors=True)
        status, out, err = self.launch(exe=exe)
        self.assertEqual((status, out), (2, b""))
        self.assertTrue(err.startswith(b"Error, an argument the executable was built with does not fit the command "
                                       b"line once expanded: '{UNPACKED_DIR}"), err[:200])
        self.assertEqual(err.count(b"\n"), 1)
        self.assertFalse(os.path.exists(self.target))

    def embedded_payload_id(self, exe):
        info = json.loads(subprocess.run([PACK, "info", "--json", exe], capture_output=True, check=True).stdout)
        return info["payload_id"]

    def test_standard_handles_redirected_to_files(self):
        names = [os.path.join(self.base, n) for n in ("in.txt", "out.txt", "err.txt")]
        with open(names[0], "wb") as f:
            f.write(b"from a file")
        with open(names[0], "rb") as i, open(names[1], "wb") as o, open(names[2], "wb") as e:
            env = dict(os.environ, ECHO_READ_STDIN="1")
            harness.note_started(self.exe)
            status = subprocess.run(harness.PREFIX + [self.exe, "x"], stdin=i, stdout=o, stderr=e, env=env,
                                    timeout=120).returncode
        self.assertEqual(status, 0)
        with open(names[1], "rb") as f:
            _, _, other = parse_report(harness.fold(f.read()))
        self.assertEqual(other["stdin"], "from a file")
        with open(names[2], "rb") as f:
            self.assertEqual(harness.fold(f.read()), b"echo child on stderr\n")

    def test_show_state_reaches_the_child(self):
        # "start /min" and "start /max" give the started program a show
        # state; the application gets the one its launcher got.
        for how in ("/min", "/max", None):
            with self.subTest(how):
                shown = {}
                for label, program in (("direct", ECHO), ("launched", self.exe)):
                    report = os.path.join(self.base, "show-%s.txt" % label)
                    # The empty title: start takes a first quoted argument for one.
                    args = ["cmd", "/c", "start", "/wait"] + ([how] if how else []) + ['""', harness.winpath(program)]
                    if how is None:
                        args = [program]
                    status, _, _ = harness.run(*args, env={"ECHO_REPORT_FILE": harness.winpath(report)})
                    self.assertEqual(status, 0)
                    with open(report, "rb") as f:
                        shown[label] = parse_report(f.read())[2]["show"]
                self.assertEqual(shown["launched"], shown["direct"])
                if how is not None:
                    self.assertNotEqual(shown["direct"], "default")

    def test_without_standard_handles_the_child_has_none(self):
        report = os.path.join(self.base, "report.txt")
        status, _, _ = harness.run(SPAWN_BARE, self.exe, env={"ECHO_REPORT_FILE": harness.winpath(report),
                                                              "ECHO_EXIT_CODE": "6"})
        self.assertEqual(status, 6)
        with open(report, "rb") as f:
            self.assertEqual(parse_report(f.read())[2]["handles"], "none none none")
        # And with the caller's handles, it has all three.
        _, out, _ = self.launch()
        self.assertEqual(parse_report(out)[2]["handles"], "some some some")

    def test_started_by_a_relative_name_from_another_folder(self):
        # The child's argv[0] is the full path; the name as typed reaches it
        # through VORTEL_ORIGINAL_ARGV0.
        report = os.path.join(self.base, "relative.txt")
        folder = os.path.dirname(os.path.dirname(self.exe))
        relative = os.path.join(os.path.basename(os.path.dirname(self.exe)), os.path.basename(self.exe))
        typed = '"%s" one' % relative.replace("/", "\\")
        status, _, _ = harness.run(START_IN, harness.winpath(folder), typed,
                                   env={"ECHO_REPORT_FILE": harness.winpath(report), "ECHO_SHOW_ENV": SHOWN})
        self.assertEqual(status, 0)
        with open(report, "rb") as f:
            args, env, _ = parse_report(f.read())
        self.assertEqual(args, [harness.winpath(self.exe), "one"])
        self.assertEqual(env["VORTEL_ORIGINAL_ARGV0"], relative.replace("/", "\\"))
        self.assertEqual(env["VORTEL_ONEFILE_DIRECTORY"], harness.winpath(os.path.dirname(self.exe)))

    def subsystem(self, exe):
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, check=True).stdout
        return [l.split()[1] for l in headers.decode().splitlines() if l.startswith("Subsystem")][0]

    def test_console_variant(self):
        app = os.path.join(self.base, "console app")
        os.makedirs(app)
        shutil.copy(CONSOLE_CHILD, os.path.join(app, "tool.exe"))
        exe = self.build("tool.exe", app, "--main", "tool.exe", extra=("--console",),
                         template=harness.winpath(os.path.join(self.base, "console-target")))
        self.assertEqual(self.subsystem(exe), "00000003")  # Windows CUI
        self.assertEqual(self.subsystem(self.exe), "00000002")  # the default stays GUI
        status, out, err = harness.run(exe, "a", "b c", env={"ECHO_EXIT_CODE": "7"})
        self.assertEqual((status, out, err), (7, b"console child 3\n", b""))
        # The same reports as the GUI launcher.
        bad = self.build("bad-console.exe", "--no-payload", extra=("--console",))
        self.assertEqual(harness.run(bad), (2, HEADER_ERROR, b""))

    def test_ctrl_c_is_the_console_childs_and_so_is_the_status(self):
        # A console's Ctrl+C reaches every process attached to it: here the
        # launcher alone (the child carries on and ends with its own code),
        # or the whole group (the child handles it and ends, or a REPL-like
        # child would carry on). The launcher keeps waiting either way and
        # ends with the child's status.
        if not harness.WINDOWS:
            self.skipTest("needs the launcher under Wine")
        app = os.path.join(self.base, "ctrl-c app")
        os.makedirs(app, exist_ok=True)
        shutil.copy(CONSOLE_CHILD, os.path.join(app, "tool.exe"))
        exe = self.build("ctrl-c-tool.exe", app, "--main", "tool.exe", extra=("--console",),
                         template=harness.winpath(os.path.join(self.base, "ctrl-c-target")))
        cases = [
            # (label, child's environment, whole group, status, output after "ready")
            ("launcher only, child ends by itself", {"ECHO_SLEEP_MS": "1500", "ECHO_EXIT_CODE": "9"}, False, 9,
             b""),
            ("both, child's handler ends it", {"ECHO_SLEEP_MS": "60000", "ECHO_ON_CTRL_C": "42"}, True, 42,
             b"interrupted\n"),
            ("launcher only, child outlives the grace", {"ECHO_SLEEP_MS": "6000", "ECHO_EXIT_CODE": "37"}, False,
             37, b""),
        ]
        for label, env, group, status, after in cases:
            with self.subTest(label):
                full_env = dict(os.environ, **env)
                harness.note_started(exe)
                proc = subprocess.Popen(harness.PREFIX + [exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=full_env, start_new_session=True)
                seen = b""
                while b"ready" not in seen:
                    chunk = proc.stdout.read1(256)
                    self.assertTrue(chunk, seen)
                    seen += chunk
                if group:
                    os.killpg(proc.pid, signal.SIGINT)
                else:
                    os.kill(proc.pid, signal.SIGINT)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, harness.fold(seen + out), err),
                                 (status, b"console child 1\nready\n" + after, b""))

    def test_verify_and_list_refuse_what_a_start_could_not_read(self):
        # 16 bytes damaged at each place of the resource tree (directories,
        # entries, names; the data behind them is the payload's own check):
        # list --json fails exactly where verify fails, and every copy verify
        # passes still starts.
        with open(self.exe, "rb") as f:
            image = f.read()
        pe = pe_reader.Pe(image)
        rva, size = pe.directories[2]
        base = pe.offset(rva)
        tree_end = min(struct.unpack_from("<I", image, base + leaf)[0] - rva for leaf in self.data_entries(image, base))
        self.assertGreater(tree_end, 16)
        rng = __import__("random").Random(31)
        passed = []
        for at in range(0, tree_end, 4):
            damaged = bytearray(image)
            damaged[base + at:base + at + 16] = bytes(rng.randrange(256) for _ in range(16))
            path = os.path.join(self.base, "bin dir", "damaged-tree.exe")
            with open(path, "wb") as f:
                f.write(damaged)
            verify = subprocess.run([PACK, "verify", path], capture_output=True)
            listed = subprocess.run([PACK, "list", "--json", path], capture_output=True)
            self.assertEqual(verify.returncode == 0, listed.returncode == 0, (at, verify, listed))
            self.assertIn(verify.returncode, (0, 2), verify)
            if verify.returncode == 0:
                passed.append(path + ".%d" % at)
                os.rename(path, passed[-1])
        self.assertLess(len(passed), tree_end // 8, "most damage to the tree is refused")
        for path in passed:
            status, out, err = self.launch(exe=path)
            self.assertEqual((status, err), (0, b"echo child on stderr\n"), path)

    def data_entries(self, image, base):
        """The offsets (from the tree's start) of every data entry."""
        found = []

        def walk(directory, level):
            named, ids = struct.unpack_from("<HH", image, base + directory + 12)
            for i in range(named + ids):
                _, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, level + 1)
                else:
                    found.append(target)

        walk(0, 0)
        return found

    def test_verify_reads_the_built_executable(self):
        def verify(exe):
            # The Linux packer, run directly.
            done = subprocess.run([PACK, "verify", exe], capture_output=True)
            return done.returncode, done.stdout, done.stderr

        status, out, err = verify(self.exe)
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(b"ok: 2 entries, "), out)
        with open(self.exe, "rb") as f:
            image = bytearray(f.read())
        at = image.index(b"ZUL\x28\xb5\x2f\xfd")
        image[at + 40] ^= 0x20
        damaged = os.path.join(self.base, "damaged.exe")
        with open(damaged, "wb") as f:
            f.write(image)
        status, out, err = verify(damaged)
        self.assertEqual((status, out, err), (2, b"", b"Error, couldn't decode attached data.\n"))
        # The payload id the launcher trusts instead of reading its payload:
        # one that is not the payload's (a payload changed after building)
        # makes the executable damaged for verify.
        with open(self.exe, "rb") as f:
            image = bytearray(f.read())
        slot = image.index(harness.winpath(self.target).encode("utf-16-le") + b"\0\0")
        stored = slot + 2 * (4096 + 1024)
        self.assertNotEqual(bytes(image[stored:stored + 8]), bytes(8))
        image[stored] ^= 1
        changed = os.path.join(self.base, "changed.exe")
        with open(changed, "wb") as f:
            f.write(image)
        self.assertEqual(verify(changed), (2, b"", b"Error, couldn't decode attached data.\n"))
        # A zero-length payload resource: verify and the launcher give the same report.
        empty = os.path.join(self.base, "empty.payload")
        open(empty, "wb").close()
        exe = self.build("zero-length.exe", "--payload", empty)
        self.assertEqual(verify(exe), (2, b"", HEADER_ERROR))
        self.assertEqual(harness.run(exe), (2, HEADER_ERROR, b""))

    def assert_runs_with_the_folder(self, exe, target):
        status, out, err = harness.run(exe, "x y", env={"ECHO_EXIT_CODE": "5"})
        self.assertEqual(status, 5, err)
        self.assertEqual(parse_report(out)[0], [harness.winpath(exe), "x y"])
        for rel in ("echo_child.exe", "data/sub/x.txt"):
            with open(os.path.join(self.app, rel), "rb") as a, open(os.path.join(target, rel), "rb") as b:
                self.assertEqual(a.read(), b.read(), rel)

    def test_packer_alone_builds_a_working_executable(self):
        # Nothing on PATH but the packer's own folder: no compiler, no tools.
        alone = os.path.join(self.base, "packer alone")
        os.makedirs(alone)
        shutil.copy(PACK, os.path.join(alone, "vortel-pack"))
        target = os.path.join(self.base, "alone-target")
        outputs = []
        for name in ("alone1/alone.exe", "alone2/alone.exe"):
            exe = os.path.join(self.base, name)
            subprocess.run(["vortel-pack", "build", self.app, "--main", "echo_child.exe", "--template",
                            harness.winpath(target), "--output", exe, "--level", "3"],
                           env={"PATH": alone}, check=True)
            with open(exe, "rb") as f:
                outputs.append(f.read())
        self.assertEqual(outputs[0], outputs[1])  # same inputs, same bytes
        self.assert_runs_with_the_folder(os.path.join(self.base, "alone1", "alone.exe"), target)

    def test_headers_and_resources_read_back_independently(self):
        with open(self.exe, "rb") as f:
            image = pe_reader.Pe(f.read())
        self.assertEqual(image.checksum, image.computed_checksum())
        self.assertEqual(image.subsystem, 2)
        last = max(image.sections, key=lambda s: s[2])
        self.assertEqual(image.size_of_image, (last[2] + last[1] + 4095) // 4096 * 4096)
        # Every data directory the writer moved lies wholly in its own
        # section: Windows relocates images with a dynamic base through
        # the relocation directory and would apply whatever it points at.
        for index, section_name in ((2, ".rsrc"), (5, ".reloc")):
            rva, size = image.directories[index]
            name, vsize, va, _, _ = [s for s in image.sections if va_holds(s, rva)][0]
            self.assertEqual(name, section_name, index)
            self.assertLessEqual(rva + size, va + vsize, index)
        # Relocated to another base, every fixed-up pointer still points
        # into the image at that base.
        new_base = image.image_base + 0x12340000
        mapped, fixups = image.relocated(new_base)
        self.assertGreater(len(fixups), 20)
        for at in fixups:
            pointer, = struct.unpack_from("<Q", mapped, at)
            self.assertTrue(new_base <= pointer <= new_base + image.size_of_image, hex(at))
        resources = image.resources()
        payload = resources[(10, 27, 0)]
        self.assertEqual(payload[:3], b"ZUL")
        with open(self.exe, "rb") as f:
            self.assertEqual(subprocess.run([PACK, "list", self.exe], capture_output=True, check=True).returncode, 0)
        manifest = resources[(24, 1, 0)]
        self.assertIn(b'level="asInvoker"', manifest)
        self.assertIn(3, {k[0] for k in resources})   # RT_ICON
        self.assertIn(14, {k[0] for k in resources})  # RT_GROUP_ICON
        # binutils' resource reader agrees.
        rc = subprocess.run(["x86_64-w64-mingw32-windres", "-i", self.exe, "-O", "rc"], capture_output=True,
                            check=True).stdout.decode("latin-1")
        for marker in ("RT_ICON", "RT_GROUP_ICON", "RT_MANIFEST", "27 RCDATA"):
            self.assertIn(marker, rc)

    def resources_of(self, exe):
        with open(exe, "rb") as f:
            return pe_reader.Pe(f.read()).resources()

    def pack_face(self, main, extra=()):
        app = os.path.join(self.base, "face app")
        shutil.rmtree(app, ignore_errors=True)
        os.makedirs(app)
        shutil.copy(main, os.path.join(app, "main.exe"))
        exe = os.path.join(self.base, "face.exe")
        if os.path.exists(exe):
            os.remove(exe)
        done = subprocess.run([PACK, "build", app, "--main", "main.exe", "--output", exe, "--level", "1", *extra],
                              capture_output=True)
        return done.returncode, done.stderr, exe

    def test_executable_carries_the_applications_face(self):
        status, err, exe = self.pack_face(FACE_APP)
        # It asks for administrator rights: the machine policy alone may
        # move its folder, which the packer says.
        self.assertEqual((status, err.startswith(b"note: the main program asks for administrator rights"),
                          err.count(b"\n")), (0, True, 1))
        own, built = self.resources_of(FACE_APP), self.resources_of(exe)
        for kind in (3, 14, 16):  # icons, icon group, version information
            mine = {k: v for k, v in own.items() if k[0] == kind}
            self.assertTrue(mine, kind)
            self.assertEqual({k: v for k, v in built.items() if k[0] == kind}, mine, kind)
        self.assertIn(b'level="requireAdministrator"', built[(24, 1, 0)])
        self.assertEqual(built[(10, 27, 0)][:3], b"ZUL")

    def test_icon_file_and_fallbacks(self):
        with open(ICON, "rb") as f:
            ico = f.read()
        status, err, exe = self.pack_face(ECHO, ("--icon", ICON))
        self.assertEqual((status, err), (0, b""))
        built = self.resources_of(exe)
        group = built[(14, 1, 0)]
        self.assertEqual(group[:6], ico[:6])
        for i in range(2):
            entry = ico[6 + 16 * i:6 + 16 * (i + 1)]
            size, offset = struct.unpack_from("<II", entry, 8)
            icon_id, = struct.unpack_from("<H", group, 6 + 14 * i + 12)
            self.assertEqual(group[6 + 14 * i:6 + 14 * i + 12], entry[:12])
            self.assertEqual(built[(3, icon_id, 0)], ico[offset:offset + size])

        launcher_icons = {k: v for k, v in self.resources_of(self.exe).items() if k[0] in (3, 14)}
        garbage = os.path.join(self.base, "garbage.exe")
        with open(garbage, "wb") as f:
            f.write(b"MZ" + b"\xff" * 300)
        status, err, exe = self.pack_face(CONSOLE_CHILD)
        self.assertEqual(status, 0, err)
        self.assertTrue(err.startswith(b"note: ") and b"launcher's own icon" in err, err)
        self.assertEqual({k: v for k, v in self.resources_of(exe).items() if k[0] in (3, 14)}, launcher_icons)
        # A main program that is no executable at all is refused.
        status, err, _ = self.pack_face(garbage)
        self.assertEqual(status, 1)
        self.assertIn(b"is not a Windows executable", err)

        for label, data in [("empty", b""), ("not an icon", b"\0\0\2\0\1\0" + bytes(16)),
                            ("cut short", ico[:40]), ("image outside", ico[:6 + 32] + ico[6 + 32:100])]:
            with self.subTest(label):
                bad = os.path.join(self.base, "bad.ico")
                with open(bad, "wb") as f:
                    f.write(data)
                status, err, exe = self.pack_face(ECHO, ("--icon", bad))
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith(b"Error, not a usable .ico file: "), err)
                self.assertFalse(os.path.exists(exe))

    def test_windows_packer_under_wine_builds_a_working_executable(self):
        target = os.path.join(self.base, "win-target")
        exe = os.path.join(self.base, "from windows.exe")
        status, out, err = harness.run(WIN_PACK, "build", harness.winpath(self.app), "--main", "echo_child.exe",
                                       "--template", harness.winpath(target), "--output", harness.winpath(exe),
                                       "--level", "3")
        self.assertEqual(status, 0, err)
        self.assert_runs_with_the_folder(exe, target)

    def test_signed_executable_runs_and_reads(self):
        certificate, key = os.path.join(self.base, "cert.pem"), os.path.join(self.base, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        certificate, "-days", "2", "-subj", "/CN=vortel-onefile test",
                        "-addext", "extendedKeyUsage=codeSigning"], capture_output=True, check=True)
        signed = os.path.join(self.base, "signed.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-in", self.exe, "-out", signed],
                       capture_output=True, check=True)
        checked = subprocess.run(["osslsigncode", "verify", "-CAfile", certificate, "-in", signed],
                                 capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        status, out, err = harness.run(signed, "one", env={"ECHO_EXIT_CODE": "3"})
        self.assertEqual(status, 3, err)
        self.assertEqual(parse_report(out)[0], [harness.winpath(signed), "one"])
        for command in ("list", "verify"):
            done = subprocess.run([PACK, command, signed], capture_output=True)
            self.assertEqual((done.returncode, done.stderr), (0, b""), command)

    def test_second_start_writes_nothing(self):
        first = self.launch("one", env={"ECHO_EXIT_CODE": "4"})
        before = self.times()
        # The two files and the record of the verified pass.
        self.assertEqual(sorted(os.path.basename(p) for p in before),
                         ["echo_child.exe", "x.txt", "~vortel-onefile.inuse", "~vortel-onefile.record"])
        time.sleep(0.05)
        second = self.launch("one", env={"ECHO_EXIT_CODE": "4"})
        self.assertEqual(self.times(), before)
        self.assertEqual(second[0], first[0])
        self.assertEqual(parse_report(second[1])[0], parse_report(first[1])[0])

    def test_executable_without_usable_payload(self):
        short = os.path.join(self.base, "short.payload")
        with open(short, "wb") as f:
            f.write(b"ZU")
        cases = [
            ("no payload", ["--no-payload"]),
            ("payload of 2 bytes", ["--payload", short]),
            ("wrong magic", ["--payload", os.path.join(DATA, "bad", "magic-wrong.payload")]),
        ]
        for label, source in cases:
            with self.subTest(label):
                exe = self.build("broken.exe", *source)
                self.assertEqual(self.launch(exe=exe), (2, HEADER_ERROR, b""))

    def test_empty_payload_cannot_launch(self):
        exe = self.build("empty.exe", "--payload", os.path.join(DATA, "good", "terminator-only.payload"))
        status, out, err = self.launch(exe=exe)
        self.assertEqual((status, out), (2, b""))
        self.assertTrue(err.startswith(b"Error, couldn't launch child ([Error "), err)
        self.assertTrue(err.endswith(b")\n"), err)

    def test_template_that_cannot_be_expanded_is_reported_first(self):
        # No payload either: the expansion is reported before it, and the
        # launcher ends abnormally without any window. The packer refuses
        # these templates, so each is put in place afterwards, as another
        # producer might have written it.
        built = self.build("template.exe", "--no-payload", template="{CACHE_DIR}\\abc")
        with open(built, "rb") as f:
            image = f.read()
        slot = image.index("{CACHE_DIR}\\abc\0".encode("utf-16-le"))
        cwd = os.path.join(self.base, "started from here")
        os.makedirs(cwd, exist_ok=True)
        for label, template in [("unknown placeholder", "{FOO}\\abcdefghi"),
                                ("never closed", "{CACHE_DIR\\abcd"),
                                # Relative expansions: the files would land
                                # wherever the start happens to be.
                                ("process id first", "{PID}\\abcdefghi"),
                                ("payload id alone", "{PAYLOAD_ID}xyz"),
                                ("a drive without its root", "C:{PID}\\abcdefg"),
                                ("one backslash first", "\\{PID}\\abcdefgh")]:
            with self.subTest(label):
                self.assertEqual(len(template), len("{CACHE_DIR}\\abc"))
                exe = os.path.join(self.base, "bin dir", "template-%d.exe" % len(os.listdir(os.path.join(self.base, "bin dir"))))
                with open(exe, "wb") as f:
                    f.write(image[:slot] + template.encode("utf-16-le") + image[slot + 2 * len(template):])
                status, out, err = harness.run(exe, cwd=cwd)
                self.assertEqual((status, out, err),
                                 (3, b"", ("Error, couldn't runtime expand spec '%s'.\n" % template).encode()))
                self.assertEqual(os.listdir(cwd), [])

    def test_executable_imports_only_system_dlls_and_carries_the_manifest(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", self.exe], capture_output=True, check=True).stdout
        dlls = {line.split(b":")[1].strip().lower() for line in dump.splitlines() if b"DLL Name:" in line}
        self.assertLessEqual(dlls, {b"kernel32.dll", b"msvcrt.dll", b"shell32.dll", b"user32.dll", b"advapi32.dll"})
        with open(self.exe, "rb") as f:
            image = f.read()
        for needle in (b'level="asInvoker"', b"<longPathAware", b">true</longPathAware>",
                       b"Microsoft.Windows.Common-Controls", b'version="6.0.0.0"', b"supportedOS"):
            self.assertIn(needle, image)

    def test_list_of_the_executable_matches_the_folder(self):
        proc = subprocess.run([PACK, "list", self.exe], capture_output=True, check=True)
        expected = []
        for rel in ("echo_child.exe", "data/sub/x.txt"):
            with open(os.path.join(self.app, rel), "rb") as f:
                data = f.read()
            expected.append("%d %08x %s" % (len(data), zlib.crc32(data) or 1, rel.replace("/", "\\")))
        self.assertEqual(proc.stdout.decode().splitlines(), expected)

    def test_version_info_given_at_build_time_is_what_windows_reads(self):
        face_version = {"FileDescription": "Face test application", "ProductName": "Face test",
                        "FileVersion": "3.1.4.1"}
        cases = [
            # (main program, --version-info settings, strings Windows reads, numbers, default folder)
            (FACE_APP, ["CompanyName=Vortel Labs", "productname=\u00dcber Tool", "FileVersion=2.5"],
             dict(face_version, CompanyName="Vortel Labs", ProductName="\u00dcber Tool", FileVersion="2.5"),
             "2.5.0.0 3.1.4.1", "Vortel Labs\\\u00dcber Tool"),
            (ECHO, ["ProductName=Echo", "FILEVERSION=1.2.3.4", "FileVersion=1.2.3.4-beta", "PRODUCTVERSION=5.6"],
             {"ProductName": "Echo", "FileVersion": "1.2.3.4-beta"}, "1.2.3.4 5.6.0.0", "Echo"),
            (FACE_APP, [], face_version, "3.1.4.1 3.1.4.1", "Face test"),
        ]
        for main, settings, strings, numbers, folder in cases:
            with self.subTest(settings=settings):
                extra = [x for s in settings for x in ("--version-info", s)]
                status, err, exe = self.pack_face(main, extra)
                self.assertEqual(status, 0, err)
                read = harness.run(VERSION_PROBE, harness.winpath(exe))[1].decode("utf-8").splitlines()
                self.assertEqual(read[0], "fixed " + numbers)
                self.assertEqual(dict(line.split("=", 1) for line in read[1:]), strings)
                info = json.loads(subprocess.run([PACK, "info", "--json", exe], capture_output=True,
                                                 check=True).stdout)
                self.assertEqual(info["template"], "{CACHE_DIR}\\" + folder + "\\{PAYLOAD_ID}")
        for setting, message in (("Bogus=1", b"does not know the key 'Bogus'"), ("CompanyName", b"takes KEY=VALUE"),
                                 ("FILEVERSION=1.2.3.4.5", b"FILEVERSION takes a version of up to four numbers"),
                                 ("PRODUCTVERSION=70000", b"PRODUCTVERSION takes a version")):
            with self.subTest(setting=setting):
                status, err, exe = self.pack_face(ECHO, ["--version-info", setting])
                self.assertEqual((status, err.count(b"\n"), os.path.exists(exe)), (1, 1, False), err)
                self.assertIn(message, err)

    def test_default_template_is_a_cache_folder_of_the_application_and_version(self):
        # A main program without version information: the output's name.
        exe = os.path.join(self.base, "bin dir", "default.exe")
        subprocess.run([PACK, "build", self.app, "--main", "echo_child.exe", "--output", exe,
                        "--level", "3"], check=True)
        status, out, err = self.launch(exe=exe)
        self.assertEqual(status, 0, err)
        self.assertRegex(parse_report(out)[2]["self"],
                         r"^C:\\users\\[^\\]+\\AppData\\Local\\default\\[0-9a-f]{16}\\echo_child\.exe$")

    def test_build_errors_leave_no_output(self):
        out_dir = os.path.join(self.base, "failed builds")
        os.makedirs(out_dir)
        cases = [
            ("template too long", ["--template", "C:\\" + "x" * 4093], b"Error, --template is longer than a path can be"),
            ("missing payload", ["--payload", os.path.join(self.base, "none")], b"Error, payload file not found"),
        ]
        for label, extra, message in cases:
            with self.subTest(label):
                source = [] if "--payload" in extra else [self.app, "--main", "echo_child.exe"]
                proc = subprocess.run([PACK, "build", *source, "--output", os.path.join(out_dir, "x.exe"),
                                       "--level", "1"] + extra, capture_output=True)
                self.assertEqual(proc.returncode, 1)
                self.assertTrue(proc.stderr.startswith(message), proc.stderr)
                self.assertEqual(proc.stderr.count(b"\n"), 1, proc.stderr)
                self.assertEqual(os.listdir(out_dir), [])

    def test_sample_built_by_the_cmake_function_runs(self):
        status, out, err = harness.run(QUILLBEAM, "a b")
        self.assertEqual(status, 0, err)
        self.assertIn(b"argv[1]=a b\n", out)
        self.assertIn(b"quillcore.dll: hello from the library beside the program\n", out)
        self.assertIn(b"data data\\locale\\en.txt: language=en\n", out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
