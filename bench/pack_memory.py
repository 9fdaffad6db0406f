#!/usr/bin/env python3
"""Peak memory of the packer on a large folder and on a very large one.

The start-up benchmark's application folder (132 files, about 278 MB) and
the same folder eight times over (hard links under copy1\\ ... copy7\\,
about 2.2 GB: distinct entries, and more than the 128 MiB window apart, so
the compressor gets no help from the repeats). Each is packed with create
at the default level and with all cores, then listed and verified; the
peak resident set size of each command is measured with /usr/bin/time. A
figure, not a test: it reports and never fails.

usage: pack_memory.py PACK WINDOWS_BUILD_DIR
Results: bench/results/pack-memory.md and .json.
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

COPIES = 8


def measured(command):
    """(seconds, peak MiB) of a command that must succeed."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, capture_output=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(command), done.stderr.decode(errors="replace")))
    return seconds, int(done.stderr.decode().strip().splitlines()[-1]) / 1024


def main():
    pack, windows_build = sys.argv[1:3]
    quick_exit = os.path.join(windows_build, "bench", "quick_exit.exe")
    os.makedirs(bench.WORK, exist_ok=True)
    os.makedirs(bench.RESULTS, exist_ok=True)
    app = os.path.join(bench.WORK, "app")
    print("== making the application folders")
    bench.make_app(app, quick_exit)
    rows = []
    for label, copies in (("278 MB folder", 1), ("the same eight times over", COPIES)):
        folder = os.path.join(bench.WORK, "memory-x%d" % copies)
        files_bytes = bench.linked_copies(app, folder, copies)
        payload = os.path.join(bench.WORK, "memory-x%d.payload" % copies)
        print("== %s: %d bytes" % (label, files_bytes))
        seconds, create_peak = measured([pack, "create", folder, "--main", "Quillbeam.exe", "--output", payload,
                                         "--quiet", "--force"])
        _, list_peak = measured([pack, "list", payload])
        _, verify_peak = measured([pack, "verify", payload])
        row = {"folder": label, "files_bytes": files_bytes, "payload_bytes": os.path.getsize(payload),
               "create_seconds": seconds, "create_peak_mib": create_peak, "list_peak_mib": list_peak,
               "verify_peak_mib": verify_peak}
        print("   ", row)
        rows.append(row)
        os.remove(payload)
        shutil.rmtree(folder, ignore_errors=True)
    with open(os.path.join(bench.RESULTS, "pack-memory.json"), "w") as f:
        json.dump({"cores": os.cpu_count(), "rows": rows}, f, indent=1)
    lines = [
        "# Peak memory of the packer",
        "",
        "`create` at the default level with all %d cores, then `list` and `verify` of its payload; peak" % os.cpu_count(),
        "resident set size by /usr/bin/time.",
        "",
        "| Folder | Files | Payload | create | create peak | list peak | verify peak |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append("| %s | %.1f MB | %.1f MB | %.1f s | %.0f MiB | %.0f MiB | %.0f MiB |" % (
            r["folder"], r["files_bytes"] / 1e6, r["payload_bytes"] / 1e6, r["create_seconds"],
            r["create_peak_mib"], r["list_peak_mib"], r["verify_peak_mib"]))
    lines.append("")
    with open(os.path.join(bench.RESULTS, "pack-memory.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
