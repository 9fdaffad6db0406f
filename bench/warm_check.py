#!/usr/bin/env python3
"""Warm-start benchmark: what the check of an unpacked folder costs on top of
just starting the application.

For each folder shape, the single-file executable is started warm (every
file in place and recorded) and compared, alternating, with start_only: a
program that checks nothing and starts the same unpacked main program the
same way (the floor). Measured with a hot page cache, and with the page
cache dropped for every unpacked file and the executable before each start
(posix_fadvise DONTNEED, after a sync). Both the default listing check and
`--check-files content` (every file read) are measured.

Shapes: the shipped one (132 files, 278 MB, as bench.py makes it) and
20,000 small files in 200 folders.
It reports; it never fails on a missed target. Results go to
bench/results/warm-check.md and warm-check.json.

usage: warm_check.py PACK WINDOWS_BUILD_DIR [--repeat N]
"""
import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

WORK = os.path.join(bench.WORK, "warm")


def small_files_app(app, quick_exit):
    if os.path.exists(os.path.join(app, ".complete")):
        return
    shutil.rmtree(app, ignore_errors=True)
    rng = random.Random(20000)
    os.makedirs(app)
    shutil.copy(quick_exit, os.path.join(app, "Main.exe"))
    for n in range(20000 - 1):
        folder = os.path.join(app, "d%03d" % (n % 200))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.dat" % n), "wb") as f:
            f.write(rng.randbytes(rng.randrange(200, 4000)))
    open(os.path.join(app, ".complete"), "w").close()


def durable_entries(record_path):
    """(entries of a current record vouched for by their listings in every
    boot, their data flushed; all entries)."""
    import struct
    with open(record_path, "rb") as f:
        data = f.read()
    if data[:8] != b"VOFREC06":
        return 0, -1
    at = 32
    at += 2 + 2 * struct.unpack_from("<H", data, at)[0]
    count = struct.unpack_from("<Q", data, at)[0]
    at += 8
    durable = 0
    for _ in range(count):
        at += 2 + 2 * struct.unpack_from("<H", data, at)[0] + 12
        durable += (data[at] & 6) == 6
        at += 1 + 20
    return durable, count


def all_listed(record_path):
    """Whether every entry of a current record is vouched for by its listing."""
    durable, count = durable_entries(record_path)
    return durable == count


def files_under(folder):
    return [os.path.join(d, n) for d, _, names in os.walk(folder) for n in names]


def drop_cache(paths):
    os.sync()
    for path in paths:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


STAMP = os.path.join(WORK, "ran")


def timed(command, evict, ends=None):
    """The whole process's seconds; with ends (a list), also the seconds
    from the application's moment (quick_exit, which ends at once, writes it
    down) to the process's exit are added to it. A maintenance run it left
    is waited for afterwards, untimed."""
    if evict:
        drop_cache(evict)
    else:
        os.sync()
    if os.path.exists(STAMP):
        os.remove(STAMP)
    start = time.perf_counter()
    subprocess.run(command, check=True, env=dict(os.environ, VORTEL_BENCH_STAMP="Z:" + STAMP.replace("/", "\\")))
    elapsed = time.perf_counter() - start
    exited = time.time()
    bench.settle(command)
    if ends is not None:
        with open(STAMP) as f:
            ends.append(exited - float(f.read()))
    return elapsed


def listing_floor(program, target, repeat):
    """Seconds a plain program takes to list every folder of target (timed
    inside it), median."""
    runs = []
    for _ in range(repeat):
        out = subprocess.run(bench.WINE_RUN + [program, "Z:" + target.replace("/", "\\")], check=True,
                             capture_output=True).stdout.decode().split()
        runs.append(float(out[1]))
    return bench.median(runs)


def measure_shape(label, app, main, pack, start_only, lister, repeat):
    print("== %s" % label)
    results = {}
    target = os.path.join(WORK, label + "-target")
    template = "Z:" + target.replace("/", "\\")
    exes = {}
    for mode in ("listing", "content"):
        exe = os.path.join(WORK, "%s-%s.exe" % (label, mode))
        subprocess.run([pack, "build", app, "--main", main, "--template", template, "--output", exe, "--level", "3",
                        "--check-files", mode, "--quiet"], check=True)
        exes[mode] = exe
    floor = bench.WINE_RUN + [start_only, "Z:" + os.path.join(target, main).replace("/", "\\")]
    # Cold (its maintenance run waited for), then the second start, timed,
    # then starts until the record vouches for every file.
    second = []
    listed_before_second = True
    for _ in range(repeat):
        shutil.rmtree(target, ignore_errors=True)
        bench.run_settled(bench.WINE_RUN + [exes["listing"]])
        listed_before_second &= all_listed(os.path.join(target, "~vortel-onefile.record"))
        second.append(timed(bench.WINE_RUN + [exes["listing"]], None))
    results["second"] = bench.median(second)
    results["second_listed"] = listed_before_second
    settling = 0
    while settling < 100 and not all_listed(os.path.join(target, "~vortel-onefile.record")):
        bench.run_settled(bench.WINE_RUN + [exes["listing"]])
        settling += 1
    print("  second start %.3f s; record vouches for every file after %d more warm starts" % (
        results["second"], settling))
    results["settling_starts"] = settling
    results["listing_floor"] = listing_floor(lister, target, repeat)
    every_file = files_under(target) + list(exes.values()) + [start_only]
    for cache, evict in (("hot", None), ("evicted", every_file)):
        runs = {"floor": [], "listing": [], "content": [], "floor_end": [], "listing_end": []}
        for _ in range(repeat):
            runs["floor"].append(timed(floor, evict, runs["floor_end"]))
            runs["listing"].append(timed(bench.WINE_RUN + [exes["listing"]], evict, runs["listing_end"]))
            runs["content"].append(timed(bench.WINE_RUN + [exes["content"]], evict))
        medians = {k: bench.median(v) for k, v in runs.items()}
        results[cache] = {"runs": runs, "median": medians}
        print("  %-8s floor %.3f s, listing %.3f s (x%.2f), content %.3f s (x%.2f)" % (
            cache, medians["floor"], medians["listing"], medians["listing"] / medians["floor"],
            medians["content"], medians["content"] / medians["floor"]))
    return results


def main():
    pack, windows_build = sys.argv[1:3]
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7
    quick_exit = os.path.join(windows_build, "bench", "quick_exit.exe")
    start_only = os.path.join(windows_build, "bench", "start_only.exe")
    lister = os.path.join(windows_build, "bench", "listing_floor.exe")
    os.makedirs(WORK, exist_ok=True)
    shipped = os.path.join(bench.WORK, "app")
    small = os.path.join(WORK, "small-files")
    print("== making the folders")
    bench.make_app(shipped, quick_exit)
    small_files_app(small, quick_exit)
    for app in (shipped, small):
        os.remove(os.path.join(app, ".complete"))
    subprocess.run([bench.WINE_SESSION, "start", bench.PREFIX], check=True)
    try:
        results = {
            "shipped": measure_shape("shipped", shipped, "Quillbeam.exe", pack, start_only, lister, repeat),
            "small-files": measure_shape("small-files", small, "Main.exe", pack, start_only, lister, repeat),
        }
    finally:
        subprocess.run([bench.WINE_SESSION, "stop", bench.PREFIX], check=True)
        for app in (shipped, small):
            open(os.path.join(app, ".complete"), "w").close()
    results["repeat"] = repeat
    results["threads"] = len(os.sched_getaffinity(0))
    with open(os.path.join(bench.RESULTS, "warm-check.json"), "w") as f:
        json.dump(results, f, indent=1)
    write_table(results)


def write_table(r):
    targets = {("shipped", "hot"): 1.10, ("shipped", "evicted"): 1.25, ("small-files", "hot"): 1.5,
               ("small-files", "evicted"): None}
    lines = ["# Warm-start check", "",
             "Warm starts of the single-file executable against start_only (checks nothing, starts the same",
             "unpacked program the same way), under Wine, alternating; medians of %d rounds, %d cores." % (
                 r["repeat"], r["threads"]),
             "Shipped shape: 132 files, 278 MB. Small files: 20,000 files of 0.2-4 KB in 200 folders.",
             "Evicted: the page cache dropped for every unpacked file, the executables and start_only",
             "before each start. Measured once the record vouches for every file: after the cold start's",
             "maintenance run that took %d and %d more warm starts." % (
                 r["shipped"]["settling_starts"], r["small-files"]["settling_starts"]), "",
             "| Folder | Cache | Floor | Listing check | Ratio | Target | Content check | Ratio |",
             "|---|---|---|---|---|---|---|---|"]
    for shape in ("shipped", "small-files"):
        for cache in ("hot", "evicted"):
            m = r[shape][cache]["median"]
            target = targets[(shape, cache)]
            ratio = m["listing"] / m["floor"]
            verdict = "" if target is None else ("<= %.2f %s" % (target, "met" if ratio <= target else "missed"))
            lines.append("| %s | %s | %.3f s | %.3f s | %.2f | %s | %.3f s | %.2f |" % (
                shape, cache, m["floor"], m["listing"], ratio, verdict, m["content"], m["content"] / m["floor"]))
    small = r["small-files"]
    lines += ["", "The second start (the first after the cold one and its maintenance run), hot cache, against",
              "start_only plus the listing floor (bench/listing_floor.cpp: every folder listed as a plain",
              "program does, FindFirstFileExW with large fetch, timed inside it: %.3f s for 20,000 files):" % (
                  small["listing_floor"]), "",
              "| Folder | Second start | Record vouched for every file | No-check + listing floor | Ratio | Target |",
              "|---|---|---|---|---|---|"]
    for shape in ("shipped", "small-files"):
        s = r[shape]
        f = s["hot"]["median"]["floor"] + s["listing_floor"]
        lines.append("| %s | %.3f s | %s | %.3f s | %.2f | %s |" % (
            shape, s["second"], "yes" if s["second_listed"] else "no", f, s["second"] / f,
            "<= 1.50" if shape == "small-files" else ""))
    lines += ["", "The launcher's exit after the application's end (warm, hot), beyond start_only's:", "",
              "| Folder | Launcher | start_only | Beyond | Target |", "|---|---|---|---|---|"]
    for shape in ("shipped", "small-files"):
        m = r[shape]["hot"]["median"]
        lines.append("| %s | %.3f s | %.3f s | %+.3f s | <= 0.050 s |" % (
            shape, m["listing_end"], m["floor_end"], m["listing_end"] - m["floor_end"]))
    with open(os.path.join(bench.RESULTS, "warm-check.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
