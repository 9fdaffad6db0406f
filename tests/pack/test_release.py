#!/usr/bin/env python3
"""The release set (scripts/release.sh): both packers, stripped, their sums
and what each needs; the Linux packer runs from that folder in a clean
environment and needs nothing beyond the C library; the Windows one runs
under Wine."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from payloads import tiny_program  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class Release(unittest.TestCase):
    def test_the_release_folder_holds_two_packers_that_need_nothing_else(self):
        work = tempfile.mkdtemp(prefix="vortel-release-")
        self.addCleanup(shutil.rmtree, work, True)
        out = os.path.join(work, "release")
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "release.sh"), "--no-build", out], check=True,
                       capture_output=True)
        self.assertEqual(sorted(os.listdir(out)), ["README.txt", "SHA256SUMS", "vortel-pack", "vortel-pack.exe"])
        subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, check=True, capture_output=True)
        packer = os.path.join(out, "vortel-pack")
        self.assertTrue(os.access(packer, os.X_OK))
        # Stripped: no symbol table.
        self.assertIn(b"no symbols", subprocess.run(["nm", packer], capture_output=True).stderr)
        # Nothing the dynamic loader must find beyond the C library.
        needed = subprocess.run(["ldd", packer], capture_output=True, text=True, check=True).stdout
        for line in needed.splitlines():
            name = line.split()[0]
            self.assertTrue(name.startswith(("linux-vdso", "libc.so", "/lib64/ld-linux")), needed)
        # From the folder alone, in a clean environment.
        app = os.path.join(work, "app")
        harness.write_files(app, {"Main.exe": tiny_program(), "data/a.txt": b"a"})
        clean = {"LD_LIBRARY_PATH": "", "PATH": "/usr/bin:/bin"}
        version = subprocess.run([packer, "--version"], env=clean, cwd=work, capture_output=True, text=True, check=True)
        with open(os.path.join(out, "README.txt")) as f:
            readme = f.read()
        self.assertTrue(readme.startswith(version.stdout.strip()), (readme[:80], version.stdout))
        self.assertIn("glibc 2.", readme)
        made = subprocess.run([packer, "build", app, "--main", "Main.exe", "--output", os.path.join(work, "app.exe"),
                               "--template", "C:\\\\t", "--quiet"], env=clean, cwd=work, capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        # The Windows packer, under Wine, from the same folder.
        status, text, err = harness.run(os.path.join(out, "vortel-pack.exe"), "--version")
        self.assertEqual((status, text.strip()), (0, version.stdout.strip().encode()), err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
