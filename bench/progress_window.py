#!/usr/bin/env python3
"""Cold start with and without the progress window.

The start-up benchmark's application folder (132 files, about 278 MB)
three times over (the same files again under copy1\ and copy2\), so
that a cold pass lasts well beyond the window's 0.7 s delay on a fast
machine too, packed once at the default level; two GUI launchers from that
payload, one built with --progress. Cold starts (empty target
directory) of the two alternate under Wine on a virtual X display of the
script's own, with one message box kept open the whole time, as a desktop
always has its shell running: without it, Wine's desktop process would
start and stop around the window and its seconds would be measured as the
window's. A window manager (openbox) runs on the display as on any desktop:
without one, Wine's X driver waits two seconds for every window it hides
to be withdrawn, which no Windows desktop does. A watcher looks for the progress window during each start with
it, so the figure says how often the window was really up.

It reports; it never fails on a figure. Results go to
bench/results/progress-window.md and .json.

usage: progress_window.py PACK WINDOWS_BUILD_DIR [--repeat N]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

ROOT = bench.ROOT
WORK = bench.WORK
PREFIX = os.path.join(ROOT, "build", "bench", "wineprefix-x11")
WINE_RUN = [os.path.join(ROOT, "scripts", "wine-run"), PREFIX]
WINE_SESSION = bench.WINE_SESSION


def free_display():
    for number in range(150, 250):
        if not os.path.exists("/tmp/.X%d-lock" % number) and not os.path.exists("/tmp/.X11-unix/X%d" % number):
            return ":%d" % number
    raise SystemExit("no free X display number")


def windows_named(name, env):
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], env=env,
                          capture_output=True, text=True)
    return done.stdout.split()


def wait_for_window(name, env, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = windows_named(name, env)
        if found:
            return found[0]
        time.sleep(0.1)
    return None


class Watcher:
    """Polls for a visible window of one title while a start runs."""

    def __init__(self, name, env):
        self.name, self.env = name, env
        self.seen = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        while not self.done.is_set() and not self.seen:
            self.seen = bool(windows_named(self.name, self.env))
            time.sleep(0.05)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.seen


def main():
    pack, windows_build = sys.argv[1:3]
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7
    quick_exit = os.path.join(windows_build, "bench", "quick_exit.exe")
    spawn_bare = os.path.join(windows_build, "tests", "spawn_bare.exe")
    os.makedirs(WORK, exist_ok=True)
    os.makedirs(bench.RESULTS, exist_ok=True)
    app = os.path.join(WORK, "app")
    print("== making the application folder")
    bench.make_app(app, quick_exit)
    large = os.path.join(WORK, "app-x3")
    app_bytes = bench.linked_copies(app, large, 3)

    print("== packing at the default level")
    payload = os.path.join(WORK, "window.payload")
    subprocess.run([pack, "create", large, "--main", "Quillbeam.exe", "--output", payload, "--quiet", "--force"],
                   check=True)
    target = os.path.join(WORK, "window-target")
    template = "Z:" + target.replace("/", "\\")
    exes = {}
    for kind, extra in (("without", []), ("with", ["--progress"])):
        exes[kind] = os.path.join(WORK, "window-%s.exe" % kind)
        subprocess.run([pack, "build", "--payload", payload, "--gui", "--template", template, "--output",
                        exes[kind], "--quiet", "--force"] + extra, check=True)
    # A launcher whose start fails and shows its report: the message box
    # that keeps Wine's desktop running.
    broken_payload = os.path.join(WORK, "broken.payload")
    with open(broken_payload, "wb") as f:
        f.write(b"ZUX")
    keeper_exe = os.path.join(WORK, "desktop-keeper.exe")
    subprocess.run([pack, "build", "--payload", broken_payload, "--gui", "--error-dialog", "--template", template,
                    "--output", keeper_exe, "--quiet", "--force"], check=True)

    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display)
    keeper = manager = None
    try:
        deadline = time.time() + 20
        while not os.path.exists("/tmp/.X11-unix/X" + display[1:]) and time.time() < deadline:
            time.sleep(0.05)
        manager = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINE_SESSION, "start", PREFIX], env=env, check=True)
        keeper = subprocess.Popen(WINE_RUN + [spawn_bare, keeper_exe], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for_window("desktop-keeper", env, 60) is None:
            raise SystemExit("the desktop-keeping message box did not appear")

        print("== measuring, %d rounds" % repeat)
        runs = {"without": [], "with": []}
        shown = 0
        title = "window-with"  # the executable's name: its main program has no version information
        for round_ in range(repeat + 1):
            # Either order in turn, each start after the last one's writes
            # reached the disk, so neither kind pays for the other.
            for kind in ("without", "with") if round_ % 2 == 0 else ("with", "without"):
                shutil.rmtree(target, ignore_errors=True)
                os.sync()
                watcher = Watcher(title, env) if kind == "with" else None
                start = time.perf_counter()
                subprocess.run(WINE_RUN + [exes[kind]], env=env, check=True, stdin=subprocess.DEVNULL)
                seconds = time.perf_counter() - start
                seen = watcher.stop() if watcher else False
                if round_ == 0:
                    continue  # the first round warms the page cache and Wine
                runs[kind].append(seconds)
                shown += seen
                print("   %-7s %.2f s%s" % (kind, seconds, " (window seen)" if seen else ""))
    finally:
        if keeper is not None:
            box = windows_named("desktop-keeper", env)
            if box:
                subprocess.run(["xdotool", "key", "--window", box[0], "Return"], env=env)
            try:
                keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                keeper.kill()
        subprocess.run([WINE_SESSION, "stop", PREFIX], env=env)
        if manager is not None:
            manager.terminate()
            manager.wait(timeout=30)
        xvfb.terminate()
        xvfb.wait(timeout=30)

    without, with_ = statistics.median(runs["without"]), statistics.median(runs["with"])
    result = {"repeat": repeat, "files_bytes": app_bytes, "payload_bytes": os.path.getsize(payload),
              "cold_without": runs["without"], "cold_with": runs["with"],
              "median_without": without, "median_with": with_, "window_seen": shown}
    with open(os.path.join(bench.RESULTS, "progress-window.json"), "w") as f:
        json.dump(result, f, indent=1)
    lines = [
        "# Cold start with and without the progress window",
        "",
        "The start-up benchmark's folder three times over (396 files, %.1f MB, payload %.1f MB), packed at"
        % (app_bytes / 1e6, os.path.getsize(payload) / 1e6),
        "the default level; GUI launchers built from one payload with and without `--progress`; medians",
        "of %d cold starts in alternating order, each after the disk caught up with the last one's writes"
        % repeat,
        "under Wine on a virtual X display with a window manager (openbox), one message box open",
        "throughout.",
        "",
        "| Launcher | Cold start, median | fastest | slowest |",
        "|---|---|---|---|",
        "| without the progress window | %.2f s | %.2f s | %.2f s |" % (without, min(runs["without"]),
                                                                    max(runs["without"])),
        "| with it (window seen in %d of %d starts) | %.2f s | %.2f s | %.2f s |" % (
            shown, repeat, with_, min(runs["with"]), max(runs["with"])),
        "| difference of the medians | %+.2f s (%+.1f %%) | | |" % (with_ - without,
                                                                  100 * (with_ - without) / without),
        "",
        "The window appears only after a pass has written for 0.7 s, so a start shorter than that",
        "never shows it.",
        "",
    ]
    with open(os.path.join(bench.RESULTS, "progress-window.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
