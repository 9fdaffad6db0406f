#!/usr/bin/env python3
"""Managed machines, with the real launcher under Wine: what moves the cache
folder at run time (the machine policy, the user's policy, the variable, as
the build allows), values that are no absolute path, a folder that cannot be
written; and the packer's info and clean on an application's folders."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

PACK, ECHO, FACE_APP, HOLD, WIN_PACK = sys.argv[1:6]
POLICY_KEY = "SOFTWARE\\Policies\\Vortel\\Onefile"
ROOTS = {"machine": "HKLM", "user": "HKCU"}


def set_policy(where, value):
    key = ROOTS[where] + "\\" + POLICY_KEY
    if value is None:
        harness.run("reg", "delete", key, "/v", "CacheDir", "/f")
    else:
        status, out, err = harness.run("reg", "add", key, "/v", "CacheDir", "/t", "REG_EXPAND_SZ", "/d", value, "/f")
        assert status == 0, (out, err)


class Managed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="vortel-managed-")
        cls.app = os.path.join(cls.base, "app")
        harness.write_files(cls.app, {"echo_child.exe": open(ECHO, "rb").read(), "data/a.txt": b"a"})
        cls.exes = {}
        for mode in ("all", "machine", "none"):
            exe = os.path.join(cls.base, "Managed-" + mode + ".exe")
            subprocess.run([PACK, "build", cls.app, "--main", "echo_child.exe", "--output", exe, "--level", "3",
                            "--quiet", "--cache-override", mode], check=True)
            cls.exes[mode] = exe

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.base)
        for where in ROOTS:
            set_policy(where, None)
        self.addCleanup(set_policy, "machine", None)
        self.addCleanup(set_policy, "user", None)

    def folder(self, name):
        return os.path.join(self.work, name)

    def started_from(self, exe, env=None):
        """The folder the child ran from, and the launcher's standard error."""
        status, out, err = harness.run(exe, env=env)
        self.assertEqual(status, 0, (out, err))
        self_line = [line for line in out.split(b"\n") if line.startswith(b"self ")][0]
        return self_line[5:].decode().rsplit("\\", 3)[0], err

    def test_what_moves_the_cache_folder(self):
        w = {name: harness.winpath(self.folder(name)) for name in ("variable", "user", "machine")}
        default = None  # the local application-data folder
        cases = [
            # (build, variable, user policy, machine policy, expected source)
            ("all", None, None, None, default),
            ("all", "variable", None, None, "variable"),
            ("all", "variable", "user", None, "user"),
            ("all", "variable", "user", "machine", "machine"),
            ("machine", "variable", "user", None, default),
            ("machine", "variable", "user", "machine", "machine"),
            ("none", "variable", "user", "machine", default),
        ]
        for build, variable, user, machine, expected in cases:
            with self.subTest(build=build, variable=variable, user=user, machine=machine):
                set_policy("user", w[user] if user else None)
                set_policy("machine", w[machine] if machine else None)
                env = {"VORTEL_ONEFILE_CACHE_DIR": w[variable] if variable else ""}
                folder, err = self.started_from(self.exes[build], env)
                if expected is None:
                    self.assertTrue(folder.lower().endswith("\\appdata\\local"), folder)
                else:
                    self.assertEqual(folder, w[expected])
                self.assertEqual(err, b"echo child on stderr\n")

    def test_variables_in_a_policy_are_expanded(self):
        os.makedirs(self.folder("expanded"))
        set_policy("machine", "%MANAGED_ROOT%\\expanded")
        folder, _ = self.started_from(self.exes["all"], {"MANAGED_ROOT": harness.winpath(self.work)})
        self.assertEqual(folder, harness.winpath(self.folder("expanded")))

    def test_a_value_that_is_no_absolute_path_is_passed_over_with_a_note(self):
        w = harness.winpath(self.folder("variable"))
        cases = [
            # (machine policy, variable, where the folder goes, the note's source)
            (None, "relative\\cache", None, b"VORTEL_ONEFILE_CACHE_DIR"),
            ("relative\\policy", w, w,
             b"the CacheDir policy under HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Vortel\\Onefile"),
        ]
        for machine, variable, expected, source in cases:
            with self.subTest(machine=machine, variable=variable):
                set_policy("machine", machine)
                folder, err = self.started_from(self.exes["all"], {"VORTEL_ONEFILE_CACHE_DIR": variable})
                if expected is None:
                    self.assertTrue(folder.lower().endswith("\\appdata\\local"), folder)
                else:
                    self.assertEqual(folder, expected)
                bad = (machine or variable).encode()
                self.assertEqual(err, b"Note, " + source + b" is not an absolute path and is ignored: '" + bad +
                                 b"'\n" + b"echo child on stderr\n")

    def test_values_too_long_for_a_path_are_passed_over_with_a_note(self):
        # Never a crash (a policy value over 260 units once made every start
        # fault): a value longer than a path can be, or one whose variables
        # make it so, is passed over with a note, the application unpacked
        # where it would be without it.
        machine_note = (b"Note, the CacheDir policy under HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Vortel\\Onefile "
                        b"is longer than a path can be and is ignored.\n")
        variable_note = b"Note, VORTEL_ONEFILE_CACHE_DIR is longer than a path can be and is ignored.\n"
        cases = [
            # (what, machine policy, variable, note)
            ("a policy of 5,000 units", "C:\\" + "p" * 4997, None, machine_note),
            ("a policy expanding to 4,500 units", "C:\\%LONG_PART%", None, machine_note),
            ("a variable of 5,000 units", None, "C:\\" + "v" * 4997, variable_note),
            ("a variable of 32,000 units", None, "C:\\" + "v" * 31997, variable_note),
        ]
        for what, machine, variable, note in cases:
            with self.subTest(what):
                set_policy("machine", machine)
                env = {"LONG_PART": "x" * 4500, "VORTEL_ONEFILE_CACHE_DIR": variable or ""}
                folder, err = self.started_from(self.exes["all"], env)
                self.assertTrue(folder.lower().endswith("\\appdata\\local"), folder)
                self.assertEqual(err, note + b"echo child on stderr\n")
                # The Windows packer reads the same values for info and clean.
                for command in (["info"], ["info", "--json"], ["clean"]):
                    status, _, err = harness.run(WIN_PACK, *command, harness.winpath(self.exes["all"]), env=env)
                    self.assertIn(status, (0, 1), (command, err))
                    self.assertTrue(err.startswith(note), (command, err))

    def test_a_folder_too_long_for_the_program_is_said_before_the_pass(self):
        # 300 units is a path, but no program starts from it: said in one
        # line before anything is written, with what moves the folder.
        deep = "\\".join(["d" * 50] * 5)
        for machine, variable in ((harness.winpath(self.work) + "\\" + deep, None),
                                  (None, harness.winpath(self.work) + "\\" + deep)):
            with self.subTest(machine=machine is not None):
                set_policy("machine", machine)
                status, out, err = harness.run(self.exes["all"], env={"VORTEL_ONEFILE_CACHE_DIR": variable or ""})
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(err.count(b"\n"), 1, err)
                target = (machine or variable) + "\\Managed-all\\"
                self.assertTrue(err.startswith(b"Error, the folder '" + target.encode()), err)
                self.assertRegex(err, rb"' is too long for the program to start: its path would be 3\d\d units, "
                                 rb"and Windows starts programs only from paths of at most 259; move it to a "
                                 rb"shorter one with the variable VORTEL_ONEFILE_CACHE_DIR or the policy value "
                                 rb"CacheDir under HKLM\\SOFTWARE\\Policies\\Vortel\\Onefile\.\n$")
                self.assertEqual(os.listdir(self.work), [])

    def test_an_administrator_program_takes_the_machine_policy_alone(self):
        # Both levels that may run it elevated: asking for administrator
        # rights, and taking the highest the user has.
        program = open(FACE_APP, "rb").read()
        asked = b'level="requireAdministrator"'
        self.assertIn(asked, program)
        levels = {"requireAdministrator": program,
                  "highestAvailable": program.replace(asked, b'level="highestAvailable"    ')}
        w = {name: harness.winpath(self.folder(name)) for name in ("variable", "user", "machine")}
        for level, data in levels.items():
            app = self.folder("admin-app-" + level)
            harness.write_files(app, {"face_app.exe": data})
            exe = self.folder("Admin-%s.exe" % level)
            built = subprocess.run([PACK, "build", app, "--main", "face_app.exe", "--output", exe, "--level", "3"],
                                   capture_output=True, check=True)
            self.assertIn(b"only the machine policy may move its cache folder", built.stderr, level)
            set_policy("user", w["user"])
            env = {"VORTEL_ONEFILE_CACHE_DIR": w["variable"]}
            for machine, lands in ((None, None), ("machine", "machine")):
                with self.subTest(level=level, machine=machine):
                    for name in ("variable", "user", "machine"):
                        shutil.rmtree(self.folder(name), ignore_errors=True)
                    set_policy("machine", w[machine] if machine else None)
                    self.assertEqual(harness.run(exe, env=env)[0], 0)
                    for name in ("variable", "user", "machine"):
                        self.assertEqual(os.path.isdir(os.path.join(self.folder(name), "Face test")),
                                         name == lands, name)

    def test_the_cache_folder_is_found_without_the_shell_library(self):
        # Its settings are read from the registry and the environment: the
        # shell's library, slow to load, is loaded only where they are
        # missing. Here the user's shell folder setting is there.
        for env in ({}, {"VORTEL_ONEFILE_CACHE_DIR": harness.winpath(self.folder("variable"))}):
            with self.subTest(env=env):
                self.started_from(self.exes["all"], env)
                status, out, err = harness.run(self.exes["all"], env=dict(env, WINEDEBUG="+loaddll"))
                self.assertEqual(status, 0)
                self.assertIn(b"Loaded L\"", err)
                self.assertNotIn(b"shell32", err.lower())

    def test_a_folder_that_cannot_be_written_names_itself_and_what_moves_it(self):
        cases = [("a drive that is not there", "Q:\\nowhere", None)]
        if os.geteuid() == 0:
            read_only = self.folder("read-only")
            os.makedirs(read_only)
            cases.append(("a read-only file system", harness.winpath(read_only), read_only))
        for what, cache, mount in cases:
            with self.subTest(what):
                if mount:
                    subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", mount], check=True)
                try:
                    status, out, err = harness.run(self.exes["all"], env={"VORTEL_ONEFILE_CACHE_DIR": cache})
                finally:
                    if mount:
                        subprocess.run(["umount", mount], check=True)
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(err.count(b"\n"), 1, err)
                target = cache + "\\Managed-all\\"
                self.assertIn(b"The folder '" + target.encode(), err)
                self.assertTrue(err.endswith(b"' cannot be written; move it to one that can be with the variable "
                                             b"VORTEL_ONEFILE_CACHE_DIR or the policy value CacheDir under "
                                             b"HKLM\\SOFTWARE\\Policies\\Vortel\\Onefile.\n"), err)


class Folders(unittest.TestCase):
    """info and clean of the Windows packer on an application's folders."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vortel-folders-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cache = os.path.join(self.work, "cache")
        self.env = {"VORTEL_ONEFILE_CACHE_DIR": harness.winpath(self.cache)}
        self.exes = []
        for version in (b"", b"v2"):
            app = os.path.join(self.work, "app" + version.decode())
            harness.write_files(app, {"echo_child.exe": open(ECHO, "rb").read() + version, "data/a.txt": b"a" * 100})
            exe = os.path.join(self.work, "out" + version.decode(), "Tool.exe")
            subprocess.run([PACK, "build", app, "--main", "echo_child.exe", "--output", exe, "--level", "3",
                            "--quiet"], check=True)
            self.exes.append(exe)

    def pack(self, *args):
        return harness.run(WIN_PACK, *args, env=self.env)

    def info(self, exe):
        status, out, err = self.pack("info", "--json", harness.winpath(exe))
        self.assertEqual(status, 0, err)
        return json.loads(out)

    @contextlib.contextmanager
    def older_version_running(self):
        """The older version runs while the newer one starts, and goes on
        until the block ends; then both have ended and left their folders
        (a start removes other versions' folders only once unused)."""
        old, new = self.exes
        go = os.path.join(self.work, "go")
        running = harness.start(old, env=dict(self.env, ECHO_WAIT_FILE=harness.winpath(go)))
        try:
            while not running.stdout.readline().startswith(b"self "):
                pass
            self.assertEqual(harness.run(new, env=self.env)[0], 0)
            yield
        finally:
            open(go, "w").close()
            running.communicate(timeout=60)
        harness.wait_for_maintenance(old)

    def test_info_and_clean_with_one_version_running(self):
        old, new = self.exes
        with self.older_version_running():
            info = self.info(new)
            parent = harness.winpath(os.path.join(self.cache, "Tool"))
            self.assertEqual((info["application"], info["main_program"], info["entries"], info["parent"]),
                             ("Tool", "echo_child.exe", 2, parent))
            self.assertEqual(info["template"], "{CACHE_DIR}\\Tool\\{PAYLOAD_ID}")
            self.assertEqual(info["folder"], parent + "\\" + info["payload_id"])
            self.assertEqual((info["check_files"], info["cache_override"]), ("listing", "all"))
            folders = {f["path"]: f for f in info["folders"]}
            other = [p for p in folders if p != info["folder"]]
            self.assertEqual(len(other), 1, folders)
            self.assertEqual((folders[info["folder"]]["this_version"], folders[info["folder"]]["in_use"]),
                             (True, False))
            self.assertEqual((folders[other[0]]["this_version"], folders[other[0]]["in_use"]), (False, True))
            self.assertGreaterEqual(folders[info["folder"]]["bytes"], info["bytes"])

            # Every version's folder but the one in use.
            status, out, _ = self.pack("clean", harness.winpath(new), "--all-versions")
            self.assertEqual((status, out), (1, b"removed " + info["folder"].encode() + b"\n" + b"kept " +
                                             other[0].encode() + b": in use by a running process of the "
                                             b"application\n"))
        # This version's folder alone: a file of the user's there stays,
        # and so does its folder, named; the other version's stays too.
        self.assertEqual(harness.run(new, env=self.env)[0], 0)
        new_folder = os.path.join(self.cache, "Tool", info["payload_id"])
        harness.write_files(new_folder, {"data/mine.txt": b"the user's"})
        status, out, _ = self.pack("clean", harness.winpath(new))
        self.assertEqual((status, out), (1, b"kept " + info["folder"].encode() + b": it holds files the launcher "
                                         b"did not write, changed ones, or ones in use (data\\mine.txt)\n"))
        self.assertEqual([(os.path.relpath(d, new_folder), f) for d, _, f in os.walk(new_folder) if f],
                         [("data", ["mine.txt"])])
        # (The other version's folder went at that start, unused by then.)
        self.assertEqual(os.listdir(os.path.join(self.cache, "Tool")), [info["payload_id"]])
        # What the launcher did not write is no longer the launcher's.
        self.assertEqual(self.pack("clean", harness.winpath(new), "--all-versions")[:2],
                         (1, b"kept " + info["folder"].encode() + b": no record of this application's launcher: "
                          b"left as it is\n"))
        # With nothing of the user's, the application's folder goes too.
        shutil.rmtree(new_folder)
        self.assertEqual(harness.run(new, env=self.env)[0], 0)
        self.assertEqual(self.pack("clean", harness.winpath(new))[:2],
                         (0, b"removed " + info["folder"].encode() + b"\n"))
        self.assertEqual(os.listdir(self.cache), [])
        self.assertEqual(self.info(old)["folders"], [])

    def built(self, name, *options):
        app = os.path.join(self.work, "app-" + name)
        harness.write_files(app, {"echo_child.exe": open(ECHO, "rb").read(), "name.txt": name.encode()})
        exe = os.path.join(self.work, "out-" + name, name + ".exe")
        subprocess.run([PACK, "build", app, "--main", "echo_child.exe", "--output", exe, "--level", "3", "--quiet",
                        *options], check=True)
        return exe

    def test_clean_of_one_version_leaves_the_others(self):
        # Two versions, both unused: the newer started while the older ran.
        new = self.exes[1]
        with self.older_version_running():
            pass
        info = self.info(new)
        folders = [f["path"] for f in info["folders"]]
        self.assertEqual(len(folders), 2, folders)
        self.assertEqual(self.pack("clean", harness.winpath(new))[:2],
                         (0, b"removed " + info["folder"].encode() + b"\n"))
        self.assertEqual([f["path"] for f in self.info(new)["folders"]],
                         [p for p in folders if p != info["folder"]])

    def test_info_and_clean_keep_to_the_application_and_its_build(self):
        # Two applications in one parent folder not named after either:
        # neither lists nor removes the other's folder, and the parent
        # stays when both are gone.
        shared = "{CACHE_DIR}\\Shared\\{PAYLOAD_ID}"
        tool, other = self.built("Tool", "--template", shared), self.built("Other", "--template", shared)
        for exe in (tool, other):
            self.assertEqual(harness.run(exe, env=self.env)[0], 0)
        parent = os.path.join(self.cache, "Shared")
        self.assertEqual(len(os.listdir(parent)), 2)
        info = self.info(tool)
        self.assertEqual([f["path"] for f in info["folders"]], [info["folder"]])
        self.assertEqual(self.pack("clean", harness.winpath(tool), "--all-versions")[:2],
                         (0, b"removed " + info["folder"].encode() + b"\n"))
        self.assertEqual(len(os.listdir(parent)), 1)
        self.assertEqual(self.pack("clean", harness.winpath(other), "--all-versions")[0], 0)
        self.assertEqual(os.listdir(parent), [])
        # A build whose folder nothing moves is cleaned where its starts
        # put it, whatever the variable says.
        fixed = self.built("Fixed", "--cache-override", "none")
        self.assertEqual(harness.run(fixed, env=self.env)[0], 0)
        info = self.info(fixed)
        self.assertTrue(info["folder"].lower().startswith(info["parent"].lower()), info)
        self.assertNotIn(harness.winpath(self.cache).lower(), info["folder"].lower())
        self.assertEqual(self.pack("clean", harness.winpath(fixed))[:2],
                         (0, b"removed " + info["folder"].encode() + b"\n"))
        self.assertFalse(os.path.isdir(info["parent"]), info)

    def test_files_that_are_not_built_executables_are_refused(self):
        cases = [(WIN_PACK, harness.winpath(ECHO), "info"), (WIN_PACK, harness.winpath(ECHO), "clean"),
                 (PACK, ECHO, "info")]
        for pack, path, command in cases:
            with self.subTest(pack=pack, command=command):
                if pack == PACK:
                    proc = subprocess.run([pack, command, path], capture_output=True)
                    status, out, err = proc.returncode, proc.stdout, proc.stderr
                else:
                    status, out, err = harness.run(pack, command, path)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err, b"Error, not an executable built by vortel-pack: " + path.encode() + b"\n")
        proc = subprocess.run([PACK, "clean", self.exes[0]], capture_output=True)
        self.assertEqual((proc.returncode, proc.stderr), (1, b"Error, clean works on Windows, where the executable's folders are\n"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
