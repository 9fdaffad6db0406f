#!/usr/bin/env python3
"""Packing time, payload size and peak memory of `vortel-pack create` at
several levels and thread counts, on the benchmark's application folder
(132 files, 278 MB, see bench.py), the peak memory of list and verify on
the payload, and the cold start under Wine of an executable built from it
(median of three, each into an empty folder after the disk caught up). Reports; never fails on a figure. Results go to
bench/results/pack-levels.md and .json.

usage: pack_levels.py PACK WINDOWS_BUILD_DIR [LEVEL:THREADS ...]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

RUNS = ["1:2", "3:2", "6:2", "9:2", "12:2", "19:2", "19:1", "9:1"]


def main():
    pack, windows = sys.argv[1], sys.argv[2]
    runs = sys.argv[3:] or RUNS
    app = os.path.join(bench.WORK, "app")
    bench.make_app(app, os.path.join(windows, "bench", "quick_exit.exe"))
    total = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(app) for n in names
                if n != ".complete")
    rows = []
    target = os.path.join(bench.WORK, "levels-target")
    exe = os.path.join(bench.WORK, "levels.exe")
    subprocess.run([bench.WINE_SESSION, "start", bench.PREFIX], check=True)
    try:
        for run in runs:
            rows.append(measure(pack, app, total, run, target, exe))
    finally:
        subprocess.run([bench.WINE_SESSION, "stop", bench.PREFIX])
    write_results(total, rows)


def cold_start(exe, target):
    shutil.rmtree(target, ignore_errors=True)
    os.sync()
    return bench.timed(bench.WINE_RUN + [exe])


def measure(pack, app, total, run, target, exe):
    """One level:threads run: its row of the table."""
    level, threads = run.split(":")
    payload = os.path.join(bench.WORK, "levels-%s-%s.payload" % (level, threads))
    command = [pack, "create", app, "--main", "Quillbeam.exe", "--output", payload, "--level", level,
               "--threads", threads, "--quiet", "--no-verify"]
    started = time.perf_counter()
    peak = bench.peak_kib(command)
    seconds = time.perf_counter() - started
    size = os.path.getsize(payload)
    row = {"level": int(level), "threads": int(threads), "seconds": round(seconds, 2), "bytes": size,
           "ratio": round(size / total, 4), "peak_mib": round(peak / 1024, 1)}
    for command_name in ("list", "verify"):
        row[command_name + "_peak_mib"] = round(bench.peak_kib([pack, command_name, payload]) / 1024, 1)
    subprocess.run([pack, "build", "--payload", payload, "--template", "Z:" + target.replace("/", "\\"),
                    "--output", exe, "--quiet", "--force"], check=True)
    row["cold_start"] = round(statistics.median(cold_start(exe, target) for _ in range(3)), 2)
    print(row, flush=True)
    os.remove(payload)
    return row


def write_results(total, rows):
    os.makedirs(bench.RESULTS, exist_ok=True)
    with open(os.path.join(bench.RESULTS, "pack-levels.json"), "w") as f:
        json.dump({"input_bytes": total, "runs": rows}, f, indent=1)
    with open(os.path.join(bench.RESULTS, "pack-levels.md"), "w") as f:
        f.write("Packing the benchmark folder (%d bytes, 132 files), %d cores\n\n" % (total, len(os.sched_getaffinity(0))))
        f.write("| Level | Threads | Seconds | Payload bytes | Ratio | Peak MiB | list peak MiB | verify peak MiB "
                "| Cold start |\n")
        f.write("|---|---|---|---|---|---|---|---|---|\n")
        for r in rows:
            f.write("| %d | %d | %.1f | %d | %.3f | %.0f | %.0f | %.0f | %.2f s |\n" % (
                r["level"], r["threads"], r["seconds"], r["bytes"], r["ratio"], r["peak_mib"], r["list_peak_mib"],
                r["verify_peak_mib"], r["cold_start"]))


if __name__ == "__main__":
    main()
