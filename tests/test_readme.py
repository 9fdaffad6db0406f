#!/usr/bin/env python3
"""The README's commands run as written, in the order it gives them, as far
as Linux allows: each indented block's command lines, continuation lines
joined, run by bash in one shell from the repository (the set-up and the
release set, PATH) and then in a folder of a new user's with the folders
they name (MyApp, MyTool, a signing certificate). Left out, said below: the
two commands that are this test's own run and the demo, synopses and CMake
lines, and the benchmarks."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from payloads import tiny_program  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def commands():
    """The README's command lines, in order: (line number, command)."""
    found, pending, start = [], "", 0
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.startswith("    ") or not line.strip():
                continue
            text = line[4:].rstrip("\n")
            if not pending:
                start = number
            pending += text.strip()
            if pending.endswith("\\"):
                pending = pending[:-1] + " "
                continue
            command, pending = pending, ""
            command = re.sub(r"\s+#.*$", "", command) if not command.startswith("#") else ""
            if command:
                found.append((start, command))
    return found


def runnable(command):
    """Why a command is left out, or None."""
    if command.startswith(("bash scripts/test.sh", "bash scripts/demo.sh")):
        return "the project's own two commands: this test runs within the first, CI runs it; the demo is its own job"
    if command.startswith("bash bench/"):
        return "a benchmark: minutes, and its figures are reported, not checked"
    if re.search(r"[(\[|]", command) or not re.match(r"^[a-z]", command):
        return "a synopsis or a CMake line"
    return None


class Readme(unittest.TestCase):
    def test_every_command_runs_as_written(self):
        work = tempfile.mkdtemp(prefix="vortel-readme-")
        self.addCleanup(shutil.rmtree, work, True)
        # What the user has: a folder with a program, one with a runtime and
        # its script, a certificate to sign with.
        files = {"MyApp/MyApp.exe": tiny_program(), "MyApp/data/a.txt": b"a",
                 "MyTool/node.exe": tiny_program(subsystem=3), "MyTool/app/main.js": b"console.log(1)\n"}
        for name, data in files.items():
            path = os.path.join(work, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem"), "-days", "2",
                        "-subj", "/CN=readme", "-addext", "extendedKeyUsage=codeSigning"], capture_output=True,
                       check=True)
        script, ran = ["set -e", "cd %s" % quote(ROOT)], []
        for number, command in commands():
            if runnable(command) is not None:
                continue
            if command.startswith("vortel-pack") and "cd %s" % quote(work) not in script:
                script.append("cd %s" % quote(work))  # the user's own folder from here on
            script += ["echo %s" % quote("README line %d: %s" % (number, command)), command]
            ran.append(number)
        self.assertGreaterEqual(len(ran), 5, ran)
        done = subprocess.run(["bash", "-c", "\n".join(script)], capture_output=True, text=True,
                              env=dict(os.environ, PATH="/usr/bin:/bin:/usr/sbin:/sbin"))
        last = [line for line in done.stdout.splitlines() if line.startswith("README line")][-1:]
        self.assertEqual(done.returncode, 0, (last, done.stderr[-2000:]))
        for made in ("dist/MyApp.exe", "dist/MyApp-signed.exe", "dist/mytool.exe"):
            self.assertTrue(os.path.isfile(os.path.join(work, made)), made)


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    for number, command in commands():
        print(number, runnable(command) or "runs", command, sep="  ")
    unittest.main(argv=sys.argv[:1], verbosity=2)
