"""Runs the project's programs for whole-process tests, natively or under Wine.

VORTEL_RUN_PREFIX holds the command that runs a Windows program (empty
natively). Output is returned as bytes with Windows line ends folded to \n.
"""
import atexit
import os
import shlex
import subprocess
import sys
import time
import zlib

PREFIX = shlex.split(os.environ.get("VORTEL_RUN_PREFIX", ""))
WINDOWS = os.environ.get("VORTEL_PLATFORM") == "windows"


def run(program, *args, stdin=None, env=None, cwd=None, timeout=120, settle=True):
    """Runs program with args; returns (status, stdout, stderr). A launcher
    leaves the end of its start to a maintenance run: with settle, that has
    ended too on return, so that the folder shows the whole start's work.

    Under load Wine now and then fails to start a program at all: it ends
    with status 1 and no output (docs/wine-notes.md). No program of these
    tests ends so on a path of its own, so such a run, and only such a run,
    is made once more, and said on standard error."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    note_started(program)
    for attempt in (1, 2):
        # Runs of earlier starts may wait for those starts' applications.
        earlier = set(maintenance_runs(program)) if settle else set()
        proc = subprocess.run(PREFIX + [program] + list(args), input=stdin, capture_output=True,
                              env=full_env, cwd=cwd, timeout=timeout)
        if settle:
            wait_for_maintenance(program, but=earlier)
        if not (not_started_by_wine(proc.returncode, proc.stdout, proc.stderr) and attempt == 1):
            break
        sys.stderr.write("harness: %s is run again\n" % os.path.basename(program))
    return proc.returncode, fold(proc.stdout), fold(proc.stderr)


def not_started_by_wine(status, out, err):
    """Whether a run ended as one Wine did not start (status 1, no output at
    all); said on standard error when so."""
    if WINDOWS and status == 1 and out == b"" and err == b"":
        sys.stderr.write("harness: a run ended with status 1 and no output (a start Wine did not make)\n")
        return True
    return False


def run_to_exit(program, *args, env=None, timeout=120):
    """Runs program with args; returns (status, stdout) once it has ended,
    whatever its maintenance run still does. Its standard error is not
    read: under Wine every process a program starts keeps the program's
    Linux standard error (Wine's own debug output goes there), so a reader
    of it would wait for the maintenance run too."""
    note_started(program)
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(PREFIX + [program] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=full_env, timeout=timeout)
    return proc.returncode, fold(proc.stdout)


def maintenance_runs(program):
    """Process ids of the maintenance runs of the launcher program (under
    Wine a Windows process is a Linux one, its command line the Windows
    arguments: the launcher's path, then "maintenance")."""
    if not WINDOWS or not os.path.isabs(program):
        return []
    wanted = winpath(os.path.realpath(program)).lower()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) >= 2 and argv[1] == b"maintenance" and argv[0].decode("utf-8", "replace").lower() == wanted:
            found.append(int(entry))
    return found


# Every program these tests started: the maintenance runs of those that
# are launchers may outlive a test, never the tests' process.
_started = set()


def note_started(program):
    """For a program a test starts without this module."""
    _started.add(program)


@atexit.register
def _end_maintenance_runs():
    """Waits for what the tests' launchers left running (a minute at most),
    then ends what is still there, by its id, so that the Wine server of
    the tests stops cleanly."""
    deadline = time.monotonic() + 60
    while True:
        left = [pid for program in _started for pid in maintenance_runs(program)]
        if not left:
            return
        if time.monotonic() > deadline:
            for pid in left:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            return
        time.sleep(0.05)


def wait_for_maintenance(program, timeout=120, but=()):
    """Waits until no maintenance run of program is left (but those)."""
    deadline = time.monotonic() + timeout
    while set(maintenance_runs(program)) - set(but):
        if time.monotonic() > deadline:
            raise AssertionError("a maintenance run of %s did not end" % program)
        time.sleep(0.02)


def fold(data):
    return data.replace(b"\r\n", b"\n")


def winpath(path):
    """The Windows form of an absolute Linux path, through Wine's Z: drive."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def start(program, *args, env=None):
    """Starts program with pipes on all three handles; returns the Popen."""
    note_started(program)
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
