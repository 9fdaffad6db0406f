#!/usr/bin/env python3
"""Managed machines, with the real launcher under Wine: what moves the cache
folder at run time (the machine policy, the user's policy, the variable, as
the build allows), values that are no absolute path, a folder that cannot be
written; and the packer's info and clean on an application's folders."""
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

    def test_an_administrator_program_takes_the_machine_policy_alone(self):
        app = self.folder("admin-app")
        harness.write_files(app, {"face_app.exe": open(FACE_APP, "rb").read()})
        exe = self.folder("Admin.exe")
        built = subprocess.run([PACK, "build", app, "--main", "face_app.exe", "--output", exe, "--level", "3"],
                               capture_output=True, check=True)
        self.assertIn(b"only the machine policy may move its cache folder", built.stderr)
        w = {name: harness.winpath(self.folder(name)) for name in ("variable", "user", "machine")}
        set_policy("user", w["user"])
        env = {"VORTEL_ONEFILE_CACHE_DIR": w["variable"]}
        for machine, lands in ((None, None), ("machine", "machine")):
            with self.subTest(machine=machine):
                set_policy("machine", w[machine] if machine else None)
                self.assertEqual(harness.run(exe, env=env)[0], 0)
                for name in ("variable", "user", "machine"):
                    self.assertEqual(os.path.isdir(os.path.join(self.folder(name), "Face test")), name == lands,
                                     name)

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
