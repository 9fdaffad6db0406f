"""Runs the project's programs for whole-process tests, natively or under Wine.

VORTEL_RUN_PREFIX holds the command that runs a Windows program (empty
natively). Output is returned as bytes with Windows line ends folded to \n.
"""
import os
import shlex
import subprocess
import zlib

PREFIX = shlex.split(os.environ.get("VORTEL_RUN_PREFIX", ""))
WINDOWS = os.environ.get("VORTEL_PLATFORM") == "windows"


def run(program, *args, stdin=None, env=None, cwd=None, timeout=120):
    """Runs program with args; returns (status, stdout, stderr)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(PREFIX + [program] + list(args), input=stdin, capture_output=True,
                          env=full_env, cwd=cwd, timeout=timeout)
    return proc.returncode, fold(proc.stdout), fold(proc.stderr)


def fold(data):
    return data.replace(b"\r\n", b"\n")


def winpath(path):
    """The Windows form of an absolute Linux path, through Wine's Z: drive."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def start(program, *args, env=None):
    """Starts program with pipes on all three handles; returns the Popen."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.Popen(PREFIX + [program] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=full_env)


def verify_list(folder, path):
    """Writes the echo child's ECHO_VERIFY list of every file under folder
    (CRC-32, size, Windows-style relative name) to path; returns path."""
    with open(path, "w", encoding="utf-8") as out:
        for parent, _, names in os.walk(folder):
            for name in sorted(names):
                with open(os.path.join(parent, name), "rb") as f:
                    data = f.read()
                relative = os.path.relpath(os.path.join(parent, name), folder).replace("/", "\\")
                out.write("%08x %d %s\n" % (zlib.crc32(data), len(data), relative))
    return path


def write_files(root, files):
    """Writes {relative "/"-separated name: bytes} under root."""
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class Holder:
    """The hold_file test program keeping a file open without write or delete
    sharing (as a scanner or another program would) until released; alone:
    without any sharing, so that nobody can even read it."""

    def __init__(self, hold_program, path, alone=False):
        self.proc = start(hold_program, winpath(path), *(["alone"] if alone else []))
        line = self.proc.stdout.readline().strip()
        assert line == b"held", (path, line, self.proc.poll())

    def release(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)

    def release_after(self, seconds):
        import threading
        timer = threading.Timer(seconds, self.release)
        timer.start()
        return timer
