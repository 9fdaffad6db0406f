#!/usr/bin/env python3
"""Starts a person can see, with the real launcher under Wine on a virtual
X display (Xvfb) of the test's own, in a Wine prefix of its own: the
progress window of a slow first start (and its Cancel), no window for a
warm start or a launcher built without it, and the message box of a failed
start whose output goes nowhere. Screenshots land in the build tree's
visible/ folder."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402

PACK, ECHO, HOLD, SPAWN_BARE, OUT_DIR = sys.argv[1:6]
ROOT = os.path.dirname(os.path.dirname(HERE))
PREFIX = os.path.join(OUT_DIR, "wineprefix-x11")
WINE_RUN = [os.path.join(ROOT, "scripts", "wine-run"), PREFIX]
WINE_SESSION = os.path.join(ROOT, "scripts", "wine-session")
SHOTS = os.path.join(OUT_DIR, "visible")


def free_display():
    for number in range(90, 200):
        if not os.path.exists("/tmp/.X%d-lock" % number) and not os.path.exists("/tmp/.X11-unix/X%d" % number):
            return ":%d" % number
    raise RuntimeError("no free X display number")


class Visible(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = free_display()
        cls.xvfb = subprocess.Popen(["Xvfb", cls.display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.exists("/tmp/.X11-unix/X" + cls.display[1:]) and time.time() < deadline:
            time.sleep(0.05)
        cls.env = dict(os.environ, DISPLAY=cls.display)
        subprocess.run([WINE_SESSION, "start", PREFIX], env=cls.env, check=True)
        os.makedirs(SHOTS, exist_ok=True)
        cls.base = tempfile.mkdtemp(prefix="vortel-visible-")
        # Wine's first window on a display takes seconds (its desktop process
        # starts), and the desktop process ends some time after the last
        # program with a window: one message box stays open for the whole
        # class, so that no timed window waits for a desktop to start.
        keeper = cls.broken_executable("desktop-keeper.exe")
        cls.keeper = cls.start([SPAWN_BARE, keeper])
        cls.keeper_box = cls.find_window("desktop-keeper", timeout=60)

    @classmethod
    def tearDownClass(cls):
        if cls.keeper_box is not None:
            cls.dismiss(cls.keeper_box)
        cls.keeper.communicate(timeout=60)
        subprocess.run([WINE_SESSION, "stop", PREFIX], env=cls.env)
        cls.xvfb.terminate()
        cls.xvfb.wait(timeout=30)
        shutil.rmtree(cls.base, ignore_errors=True)

    # -- helpers

    @classmethod
    def start(cls, args, env=None, **kwargs):
        harness.note_started(args[0])
        return subprocess.Popen(WINE_RUN + list(args), env=dict(cls.env, **(env or {})), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)

    @classmethod
    def run_program(cls, args, env=None):
        proc = cls.start(args, env)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, harness.fold(out), harness.fold(err)

    @classmethod
    def windows_named(cls, name):
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], env=cls.env,
                              capture_output=True, text=True)
        return done.stdout.split()

    @classmethod
    def find_window(cls, name, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = cls.windows_named(name)
            if found:
                return found[0]
            time.sleep(0.05)
        return None

    @classmethod
    def geometry(cls, window):
        """The window's size as xdotool shows it ("WxH"), or None once gone."""
        done = subprocess.run(["xdotool", "getwindowgeometry", window], env=cls.env, capture_output=True, text=True)
        return done.stdout.split("Geometry: ")[1].split()[0] if "Geometry: " in done.stdout else None

    @classmethod
    def click(cls, window, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=cls.env,
                       check=True)

    @classmethod
    def dismiss(cls, box):
        # The message box's only button, in the middle below its text.
        width, height = [int(v) for v in cls.geometry(box).split("x")]
        cls.click(box, width // 2, height - 22)

    @classmethod
    def screenshot(cls, name, window=None):
        path = os.path.join(SHOTS, name)
        subprocess.run(["import", "-window", window or "root", path], env=cls.env, check=True)
        return path

    @classmethod
    def broken_executable(cls, name):
        bad = os.path.join(cls.base, "bad.payload")
        with open(bad, "wb") as f:
            f.write(b"ZUX")
        exe = os.path.join(cls.base, name)
        subprocess.run([PACK, "build", "--payload", bad, "--template", "C:\\unused", "--output", exe,
                        "--error-dialog", "--quiet"], check=True)
        return exe

    def make_app(self, name, data):
        folder = os.path.join(self.base, name)
        os.makedirs(folder)
        shutil.copy(ECHO, os.path.join(folder, "echo_child.exe"))
        with open(os.path.join(folder, "held.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(folder, "after.bin"), "wb") as f:
            f.write(data[::-1])
        return folder

    def build(self, app, output, *extra):
        exe = os.path.join(self.work, output)
        subprocess.run([PACK, "build", app, "--main", "echo_child.exe", "--output", exe, "--level", "3", "--quiet",
                        "--template", harness.winpath(self.target), *extra], check=True)
        return exe

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.base)
        self.target = os.path.join(self.work, "target")
        self.v1 = self.make_app(os.path.join(self.work, "v1"), os.urandom(300000))
        self.v2 = self.make_app(os.path.join(self.work, "v2"), os.urandom(400000))

    def hold(self, relative):
        """hold_file in this prefix on a file of the target: replacing it waits
        (up to the launcher's 3 s) until released, so the pass is slow."""
        holder = self.start([HOLD, harness.winpath(os.path.join(self.target, relative))])
        self.assertEqual(holder.stdout.readline().strip(), b"held")
        return holder

    def assert_names_whole(self):
        for name in ("held.bin", "after.bin", "echo_child.exe"):
            path = os.path.join(self.target, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
                versions = []
                for app in (self.v1, self.v2):
                    with open(os.path.join(app, name), "rb") as f:
                        versions.append(f.read())
                self.assertIn(data, versions, name)

    # -- the tests

    def test_progress_window_during_a_slow_pass_and_gone_before_the_child(self):
        v1 = self.build(self.v1, "Slow Tool 1.exe", "--progress")
        v2 = self.build(self.v2, "Slow Tool.exe", "--progress")
        self.assertEqual(self.run_program([v1])[0], 0)
        holder = self.hold("held.bin")
        go = os.path.join(self.work, "go")
        launcher = self.start([v2], env={"ECHO_WAIT_FILE": harness.winpath(go)})
        window = self.find_window("Slow Tool")
        if window is None:
            holder.stdin.close()
            open(go, "w").close()
            self.fail("no progress window during the pass: %r" % (launcher.communicate(timeout=60),))
        self.screenshot("progress-window.png", window)
        holder.stdin.close()
        holder.wait(timeout=30)
        # The child reports itself once started: by then the window is gone.
        self.assertTrue(launcher.stdout.readline().startswith(b"arg "))
        self.assertEqual(self.windows_named("Slow Tool"), [])
        open(go, "w").close()
        launcher.communicate(timeout=60)
        self.assertEqual(launcher.returncode, 0)

        # A warm start shows nothing, even while its child runs a while.
        os.remove(go)
        launcher = self.start([v2], env={"ECHO_WAIT_FILE": harness.winpath(go)})
        self.assertTrue(launcher.stdout.readline().startswith(b"arg "))
        self.assertIsNone(self.find_window("Slow Tool", timeout=1.5))
        open(go, "w").close()
        launcher.communicate(timeout=60)

        # Built without --progress: the same slow pass shows no window.
        plain = self.build(self.v1, "Plain Tool.exe")
        holder = self.hold("held.bin")
        launcher = self.start([plain])
        self.assertIsNone(self.find_window("Plain Tool", timeout=1.5))
        holder.stdin.close()
        holder.wait(timeout=30)
        launcher.communicate(timeout=60)
        self.assertEqual(launcher.returncode, 0)

    def test_cancel_stops_the_pass_and_starts_no_child(self):
        v1 = self.build(self.v1, "Cancel Tool 1.exe", "--progress")
        v2 = self.build(self.v2, "Cancel Tool.exe", "--progress")
        self.assertEqual(self.run_program([v1])[0], 0)
        holder = self.hold("held.bin")
        launcher = self.start([v2])
        window = self.find_window("Cancel Tool")
        self.assertIsNotNone(window)
        self.click(window, 365, 93)  # Cancel
        time.sleep(0.2)
        self.screenshot("progress-cancelling.png", window)
        holder.stdin.close()
        holder.wait(timeout=30)
        out, err = launcher.communicate(timeout=60)
        self.assertEqual((launcher.returncode, harness.fold(out), harness.fold(err)),
                         (4, b"", b"Error, unpacking cancelled.\n"))
        self.assert_names_whole()
        # The next start completes.
        status, out, _ = self.run_program([v2])
        self.assertEqual(status, 0)
        with open(os.path.join(self.target, "after.bin"), "rb") as f, \
                open(os.path.join(self.v2, "after.bin"), "rb") as g:
            self.assertEqual(zlib.crc32(f.read()), zlib.crc32(g.read()))

    def test_error_dialog_only_when_the_report_goes_nowhere(self):
        exe = self.broken_executable("Broken Tool.exe")
        proc = self.start([SPAWN_BARE, exe])
        box = self.find_window("Broken Tool")
        self.assertIsNotNone(box, "no message box for a start without output")
        self.screenshot("error-dialog.png", box)
        self.dismiss(box)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 2)
        # With its output redirected: the report there, and no box.
        result = {}
        thread = threading.Thread(target=lambda: result.update(r=self.run_program([exe])))
        thread.start()
        self.assertIsNone(self.find_window("Broken Tool", timeout=2))
        thread.join(timeout=60)
        self.assertEqual(result["r"], (2, b"Error, couldn't find attached data header.\n", b""))

    def test_the_progress_window_goes_before_the_error_box(self):
        v1 = self.build(self.v1, "Failing Tool 1.exe", "--progress", "--error-dialog")
        v2 = self.build(self.v2, "Failing Tool.exe", "--progress", "--error-dialog")
        self.assertEqual(self.run_program([v1])[0], 0)
        # Held for longer than the launcher waits: the pass shows its window,
        # then fails and reports in a box.
        holder = self.hold("held.bin")
        proc = self.start([SPAWN_BARE, v2])
        try:
            progress = self.find_window("Failing Tool")
            self.assertIsNotNone(progress, "no progress window during the pass")
            # Wine may give the box the X window id the progress window had:
            # a window counts as the box once its id or its size differs.
            progress_size = self.geometry(progress)
            deadline = time.time() + 120
            boxes = []
            while not boxes and time.time() < deadline:
                time.sleep(0.05)
                shown = self.windows_named("Failing Tool")
                self.assertLessEqual(len(shown), 1, "the progress window is still there beside the box")
                boxes = [w for w in shown if w != progress or self.geometry(w) not in (progress_size, None)]
            self.assertEqual(len(boxes), 1, "no error box")
            self.screenshot("error-dialog-after-progress.png", boxes[0])
            self.dismiss(boxes[0])
            proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 2)
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)

    def test_error_dialog_for_a_failure_during_the_pass(self):
        exe = self.build(self.v1, "Blocked Tool.exe", "--error-dialog")
        # A folder where the main program goes: the pass cannot write it.
        os.makedirs(os.path.join(self.target, "echo_child.exe", "sub"))
        proc = self.start([SPAWN_BARE, exe])
        box = self.find_window("Blocked Tool", timeout=60)
        if box is None:
            proc.kill()
            self.fail("no message box for a failure during the pass")
        self.screenshot("error-dialog-pass.png", box)
        # While the box is open the folder is free: another start, once the
        # folder is out of the way, completes without waiting for the box.
        shutil.rmtree(os.path.join(self.target, "echo_child.exe"))
        status, out, err = self.run_program([exe])
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith(b"arg "), out)
        self.dismiss(box)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
