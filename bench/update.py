#!/usr/bin/env python3
"""Update benchmark: the first start of a new version beside the previous
one (template with {PAYLOAD_ID}, one folder per version), under Wine, and
first starts against tar and a plain Windows writer.

Shipped shape (132 files, 278 MB, as bench.py makes it) with one DLL
changed: the update's first start against the decode floor (native zstd
decoding the same frame to nothing, plus CRC-32 of the new version's
files), and against the same version's cold start alone (nothing to reuse).
20,000 small files in 200 folders with one file changed: the first start
beside the unused previous version against the same start alone.

Each update starts from a previous version whose record vouches for its
files (started once more after its files' times were set back). The
launcher's time is the whole process: it waits at its exit for the removal
of the previous version's folder, which runs while the application does.
It reports; it never fails on a missed target. Results go to
bench/results/update.md and update.json.

usage: update.py PACK WINDOWS_BUILD_DIR [--repeat N]
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import warm_check  # noqa: E402

WORK = os.path.join(bench.WORK, "update")
START_ONLY = None  # bench/start_only.exe, set by main
OLD = 1600000000 * 10**9


def changed_copy(app, copy, name):
    """copy holds app's files as hard links, but name, which differs."""
    bench.linked_copies(app, copy, 1)
    path = os.path.join(copy, *name.split("\\"))
    with open(path, "rb") as f:
        data = bytearray(f.read())
    os.remove(path)
    data[len(data) // 2] ^= 0xFF
    with open(path, "wb") as f:
        f.write(data)


def build(pack, app, main, template, out):
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run([pack, "build", app, "--main", main, "--template", template, "--output", out, "--quiet"],
                   check=True)


def settle(exe, parent):
    """The previous version started, its files' times set back, started again:
    its record vouches for every file."""
    shutil.rmtree(parent, ignore_errors=True)
    bench.run_settled(bench.WINE_RUN + [exe])
    for path in warm_check.files_under(parent):
        if not os.path.basename(path).startswith("~"):
            os.utime(path, ns=(OLD, OLD))
    bench.run_settled(bench.WINE_RUN + [exe])


def timed_start(command):
    """The whole process's seconds, the seconds until the application
    (quick_exit, which ends at once) ran, which it writes down itself, and
    the seconds from then to the launcher's exit. What a maintenance run
    left is waited for afterwards, untimed."""
    stamp = os.path.join(WORK, "started")
    if os.path.exists(stamp):
        os.remove(stamp)
    os.sync()
    wall, start = time.time(), time.perf_counter()
    subprocess.run(command, check=True, env=dict(os.environ, VORTEL_BENCH_STAMP="Z:" + stamp.replace("/", "\\")))
    whole = time.perf_counter() - start
    exited = time.time()
    bench.settle(command)
    with open(stamp) as f:
        ran = float(f.read())
    return whole, ran - wall, exited - ran


def tar_reference(copy, repeat):
    """tar --zstd -x of the same files (natively), from an archive made once."""
    archive = os.path.join(WORK, "v2.tar.zst")
    subprocess.run("tar -C '%s' -cf - . | zstd -q -19 -T2 --long=27 -f -o '%s'" % (copy, archive), shell=True,
                   check=True)
    out = os.path.join(WORK, "tar-out")
    runs = []
    for _ in range(repeat):
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        runs.append(bench.timed(["tar", "--zstd", "-xf", archive, "-C", out]))
    shutil.rmtree(out, ignore_errors=True)
    os.remove(archive)
    return bench.median(runs)


def measure(label, app, main, changed, pack, repeat, floor=None):
    print("== %s" % label)
    copy = os.path.join(WORK, label + "-v2")
    changed_copy(app, copy, changed)
    parent = os.path.join(WORK, label + "-versions")
    template = "Z:" + parent.replace("/", "\\") + "\\{PAYLOAD_ID}"
    exe1, exe2 = os.path.join(WORK, label, "v1", "App.exe"), os.path.join(WORK, label, "v2", "App.exe")
    build(pack, app, main, template, exe1)
    build(pack, copy, main, template, exe2)
    runs = {"update": [], "alone": [], "update_started": [], "alone_started": [], "update_end": [],
            "alone_end": [], "floor_end": []}
    for _ in range(repeat):
        settle(exe1, parent)
        whole, started, end = timed_start(bench.WINE_RUN + [exe2])
        runs["update"].append(whole)
        runs["update_started"].append(started)
        runs["update_end"].append(end)
        # The no-check launcher starting the same unpacked program: its end
        # is Wine's process teardown.
        folder = [f for f in os.listdir(parent) if os.path.exists(os.path.join(parent, f, main))][0]
        runs["floor_end"].append(timed_start(bench.WINE_RUN + [START_ONLY, "Z:" + os.path.join(
            parent, folder, main).replace("/", "\\")])[2])
        shutil.rmtree(parent, ignore_errors=True)
        whole, started, end = timed_start(bench.WINE_RUN + [exe2])
        runs["alone"].append(whole)
        runs["alone_started"].append(started)
        runs["alone_end"].append(end)
    result = {"runs": runs, "median": {k: bench.median(v) for k, v in runs.items()}}
    if floor is not None:
        result["floor"] = floor(exe2, copy)
    print("  ", json.dumps(result["median"]), result.get("floor"))
    shutil.rmtree(copy, ignore_errors=True)
    return result


def decode_floor(pack, repeat):
    def floor(exe, copy):
        payload = os.path.join(WORK, "v2.payload")
        subprocess.run([pack, "create", copy, "--main", "Quillbeam.exe", "--output", payload, "--quiet"], check=True)
        with open(payload, "rb") as f:
            data = f.read()
        frame = os.path.join(WORK, "v2.zst")
        with open(frame, "wb") as f:
            f.write(data[3:-15])
        decode = bench.median([bench.timed(["zstd", "-d", "-q", "-c", frame, "-o", "/dev/null"]) for _ in range(repeat)])
        crc = bench.median([bench.crc_of_files(copy) for _ in range(repeat)])
        return {"zstd_d": decode, "crc": crc, "total": decode + crc, "tar": tar_reference(copy, repeat)}
    return floor


def write_floor(windows_build, repeat):
    """The Windows writer floor: write_floor.exe writing the same files from
    memory (its timed part), plus starting and ending a trivial Windows program."""
    program = os.path.join(windows_build, "bench", "write_floor.exe")
    quick_exit = os.path.join(windows_build, "bench", "quick_exit.exe")

    def floor(exe, copy):
        target = os.path.join(WORK, "floor-out")
        result = {}
        for threads in (1, 2):
            runs = []
            for _ in range(repeat):
                shutil.rmtree(target, ignore_errors=True)
                os.sync()
                out = subprocess.run(bench.WINE_RUN + [program, "Z:" + copy.replace("/", "\\"),
                                                       "Z:" + target.replace("/", "\\"), str(threads)],
                                     check=True, capture_output=True, text=True).stdout.split()
                runs.append(float(out[out.index("write") + 1]))
            result["write_%d" % threads] = bench.median(runs)
        shutil.rmtree(target, ignore_errors=True)
        result["trivial"] = bench.median([bench.timed(bench.WINE_RUN + [quick_exit]) for _ in range(repeat)])
        result["total"] = result["write_1"] + result["trivial"]
        return result
    return floor


def main():
    pack, windows_build = sys.argv[1:3]
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 5
    quick_exit = os.path.join(windows_build, "bench", "quick_exit.exe")
    global START_ONLY
    START_ONLY = os.path.join(windows_build, "bench", "start_only.exe")
    os.makedirs(WORK, exist_ok=True)
    shipped = os.path.join(bench.WORK, "app")
    small = os.path.join(bench.WORK, "warm", "small-files")
    bench.make_app(shipped, quick_exit)
    warm_check.small_files_app(small, quick_exit)
    for app in (shipped, small):
        os.remove(os.path.join(app, ".complete"))
    dll = sorted((os.path.getsize(p), os.path.relpath(p, shipped)) for p in warm_check.files_under(shipped)
                 if p.endswith(".dll"))[-2][1].replace("/", "\\")
    subprocess.run([bench.WINE_SESSION, "start", bench.PREFIX], check=True)
    try:
        results = {
            "shipped": measure("shipped", shipped, "Quillbeam.exe", dll, pack, repeat, decode_floor(pack, repeat)),
            "small-files": measure("small-files", small, "Main.exe", "d007\\f00007.dat", pack, max(2, repeat // 2),
                                   write_floor(windows_build, max(2, repeat // 2))),
        }
    finally:
        subprocess.run([bench.WINE_SESSION, "stop", bench.PREFIX], check=True)
        for app in (shipped, small):
            open(os.path.join(app, ".complete"), "w").close()
    results["repeat"] = repeat
    results["changed_dll"] = dll
    with open(os.path.join(bench.RESULTS, "update.json"), "w") as f:
        json.dump(results, f, indent=1)
    s, f = results["shipped"], results["small-files"]
    sm, fm = s["median"], f["median"]
    lines = ["# Updates and first starts", "",
             "Under Wine, %d cores; medians of %d rounds (the 20,000-file rows: %d). \"Whole\": the launcher" % (
                 len(os.sched_getaffinity(0)), repeat, max(2, repeat // 2)),
             "process from start to end (what its maintenance run does after the application's end, the",
             "flush of what it wrote and the removal of the previous version's folder, is waited for",
             "untimed before the next start); \"ran after\": when the application (a program that ends at",
             "once) started.", "",
             "| Folder | Update beside the previous version: whole (ran after) | Same start alone: whole (ran after) | Reference | Ratio (whole) | Target |",
             "|---|---|---|---|---|---|",
             "| 132 files, 278 MB, one DLL changed (%s) | %.2f s (%.2f s) | %.2f s (%.2f s) | decode floor %.2f s (zstd -d %.2f + CRC-32 %.2f) | %.2f | <= 0.95 |" % (
                 dll, sm["update"], sm["update_started"], sm["alone"], sm["alone_started"], s["floor"]["total"],
                 s["floor"]["zstd_d"], s["floor"]["crc"], sm["update"] / s["floor"]["total"]),
             "| 20,000 files, one changed | %.2f s (%.2f s) | %.2f s (%.2f s) | the same start alone | %.2f | <= 1.10 |" % (
                 fm["update"], fm["update_started"], fm["alone"], fm["alone_started"], fm["update"] / fm["alone"]),
             "", "First starts (the starts alone above) against native `tar --zstd -x` of the same files (archive",
             "made with zstd -19 --long=27) and, for 20,000 files, against a plain Windows program writing the",
             "same files from memory one by one under Wine (bench/write_floor.cpp: CreateFileW, WriteFile,",
             "CloseHandle; its writing timed inside, plus %.2f s to start and end a trivial program):" % (
                 f["floor"]["trivial"]), "",
             "| Folder | Cold start: whole (ran after) | Reference | Ratio whole (ran after) | Target |",
             "|---|---|---|---|---|",
             "| 132 files, 278 MB | %.2f s (%.2f s) | tar --zstd -x %.2f s | %.2f (%.2f) | <= 1.00 |" % (
                 sm["alone"], sm["alone_started"], s["floor"]["tar"], sm["alone"] / s["floor"]["tar"],
                 sm["alone_started"] / s["floor"]["tar"]),
             "| 20,000 files | %.2f s (%.2f s) | writer floor %.2f s (with 2 threads: %.2f s) | %.2f (%.2f) | <= 2.00 |" % (
                 fm["alone"], fm["alone_started"], f["floor"]["total"], f["floor"]["write_2"] + f["floor"]["trivial"],
                 fm["alone"] / f["floor"]["total"], fm["alone_started"] / f["floor"]["total"])]
    lines += ["", "The launcher's exit after the application's end (the application's own moment, written by it,",
              "to the launcher's exit), beyond start_only starting the same unpacked program (its own end is",
              "Wine's process teardown, %.3f s / %.3f s):" % (sm["floor_end"], fm["floor_end"]), "",
              "| Folder | First start | Update | Target |", "|---|---|---|---|",
              "| 132 files, 278 MB | %+.3f s | %+.3f s | <= 0.050 s |" % (
                  sm["alone_end"] - sm["floor_end"], sm["update_end"] - sm["floor_end"]),
              "| 20,000 files | %+.3f s | %+.3f s | <= 0.050 s |" % (
                  fm["alone_end"] - fm["floor_end"], fm["update_end"] - fm["floor_end"])]
    with open(os.path.join(bench.RESULTS, "update.md"), "w") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
