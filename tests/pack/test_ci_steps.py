#!/usr/bin/env python3
"""The Linux steps of docs/ci.md as they stand (examples/ci/pack-sign-smoke.sh):
pack, verify, sign and verify the signature, start once under Wine; and a
failing start's status comes through."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

PACK, ECHO = sys.argv[1:3]
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "ci", "pack-sign-smoke.sh")


class CiSteps(unittest.TestCase):
    def test_pack_sign_and_start_once(self):
        work = tempfile.mkdtemp(prefix="vortel-ci-")
        self.addCleanup(shutil.rmtree, work, True)
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=vortel-onefile ci", "-addext", "extendedKeyUsage=codeSigning"],
                       capture_output=True, check=True)
        harness.write_files(os.path.join(work, "app"), {"echo_child.exe": open(ECHO, "rb").read(), "data.txt": b"x"})
        tools = os.path.join(work, "tools")
        os.makedirs(tools)
        shutil.copy(PACK, os.path.join(tools, "vortel-pack"))
        out = os.path.join(work, "dist", "MyApp.exe")
        # Its maintenance runs end before the tests' process does.
        harness.note_started(out)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"], WINE=" ".join(harness.PREFIX),
                   VORTEL_ONEFILE_CACHE_DIR=harness.winpath(os.path.join(work, "cache")))
        for code in ("0", "7"):
            with self.subTest(code=code):
                done = subprocess.run(["bash", SCRIPT, os.path.join(work, "app"), "echo_child.exe", out, cert, key,
                                       "an arg"], cwd=work, env=dict(env, ECHO_EXIT_CODE=code), capture_output=True)
                harness.wait_for_maintenance(out)
                self.assertEqual(done.returncode, int(code), done.stderr)
                self.assertTrue(done.stdout.startswith(b"arg "), done.stdout)
                self.assertTrue(os.path.isfile(out))
                self.assertFalse(os.path.exists(out.replace(".exe", "-unsigned.exe")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
