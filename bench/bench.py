#!/usr/bin/env python3
"""Start-up benchmark of the single-file executable, against references
measured side by side on the same data.

Makes an application folder shaped like a large shipped one (132 files,
about 278 MB, first the 64,900,096-byte Quillbeam.exe) from Wine's own PE
files, packs it, builds the executable, and measures, alternating, with
medians of several repetitions:
  cold start   (empty target directory)  against extracting a .tar.zst of the same files
  warm start   (every file in place, with the folder's record)
  warm start without a record (a folder made by an older launcher)
  a start after the largest file changed
               the last three against zstd decompressing the same frame to
               nothing plus CRC-32 over the same bytes (the decode floor)
  peak memory  of each kind of start, against a trivial Windows program under Wine
  packing time against the zstd tool at the same level, window and threads
It reports; it never fails on a missed target. Results go to bench/results/.

usage: bench.py PACK WINDOWS_BUILD_DIR [--repeat N]
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")
WORK = "/tmp/vortel-bench"
PREFIX = os.path.join(ROOT, "build", "bench", "wineprefix")
WINE_RUN = [os.path.join(ROOT, "scripts", "wine-run"), PREFIX]
WINE_SESSION = os.path.join(ROOT, "scripts", "wine-session")
POOL_DIR = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"

sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402  (the maintenance runs' processes)

harness.WINDOWS = True  # the launchers measured here run under Wine

MAIN_SIZE = 64_900_096
TOTAL_SIZE = 277_926_234
FILE_COUNT = 132
LEVEL = 19

FOLDERS = ["", "bin", "lib", "lib\\codecs", "lib\\imageformats\\extra", "plugins", "plugins\\render",
           "plugins\\render\\backends", "share\\locale", "share\\locale\\de", "share\\fonts", "resources"]


def pool_files():
    """Wine's PE files, in a fixed order, each used at most once, so that the
    folder compresses like real distinct binaries and not like copies."""
    names = sorted(n for n in os.listdir(POOL_DIR) if n.endswith((".dll", ".exe", ".drv", ".sys")))
    return [os.path.join(POOL_DIR, n) for n in names]


class Pool:
    def __init__(self):
        self.files = pool_files()
        self.index = 0
        self.buffer = b""

    def take(self, count):
        while len(self.buffer) < count:
            if self.index >= len(self.files):
                raise SystemExit("not enough PE files under %s to build the folder" % POOL_DIR)
            with open(self.files[self.index], "rb") as f:
                self.buffer += f.read()
            self.index += 1
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data


def make_app(app, quick_exit):
    """The application folder, the same bytes on every run."""
    if os.path.exists(os.path.join(app, ".complete")):
        return
    shutil.rmtree(app, ignore_errors=True)
    rng = random.Random(132)
    pool = Pool()
    # Quillbeam.exe: a program that ends at once, padded with PE bytes to the
    # shipped size (Windows ignores data after the image).
    with open(quick_exit, "rb") as f:
        program = f.read()
    files = [("Quillbeam.exe", program + pool.take(MAIN_SIZE - len(program)))]
    weights = [rng.lognormvariate(0, 1.6) for _ in range(FILE_COUNT - 1)]
    rest = TOTAL_SIZE - MAIN_SIZE
    sizes = [max(512, int(rest * w / sum(weights))) for w in weights]
    sizes[-1] += rest - sum(sizes)
    for i, size in enumerate(sizes):
        folder = FOLDERS[rng.randrange(len(FOLDERS))]
        stem = "component_%03d_%s" % (i, "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(4, 40))))
        name = (folder + "\\" if folder else "") + stem + rng.choice([".dll", ".dat", ".pak", ".bin"])
        assert len(name) <= 95
        files.append((name, pool.take(size)))
    for name, data in files:
        path = os.path.join(app, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    open(os.path.join(app, ".complete"), "w").close()


def linked_copies(app, folder, copies):
    """folder holds app's files copies times over (the first at its top,
    then under copy1\\, copy2\\, ...) as hard links; returns its bytes."""
    shutil.rmtree(folder, ignore_errors=True)
    for n in range(copies):
        copy = "copy%d" % n if n else ""
        for parent, _, names in os.walk(app):
            for name in names:
                if name == ".complete":
                    continue
                source = os.path.join(parent, name)
                linked = os.path.join(folder, copy, os.path.relpath(source, app))
                os.makedirs(os.path.dirname(linked), exist_ok=True)
                os.link(source, linked)
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(folder) for n in ns)


def timed(command, **kwargs):
    # Each measurement starts after the disk caught up with the writes of
    # the one before, which would otherwise be charged to whichever comes next.
    os.sync()
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    elapsed = time.perf_counter() - start
    settle(command)
    return elapsed


def settle(command):
    """Waits (untimed) for the maintenance run a launcher in command left:
    the next measurement then starts on a quiet machine and a finished
    folder."""
    while harness.maintenance_runs(command[-1]):
        time.sleep(0.02)


def run_settled(command):
    subprocess.run(command, check=True)
    settle(command)


def peak_kib(command):
    """Peak resident set size of a command and the processes it waited for."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, capture_output=True, check=True)
    return int(out.stderr.decode().strip().splitlines()[-1])


def crc_of_files(app):
    start = time.perf_counter()
    for folder, _, names in sorted(os.walk(app)):
        for name in sorted(names):
            with open(os.path.join(folder, name), "rb") as f:
                crc = 0
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    crc = zlib.crc32(chunk, crc)
    return time.perf_counter() - start


def median(values):
    return statistics.median(values)


def main():
    pack, windows_build = sys.argv[1:3]
    quick_exit = os.path.join(windows_build, "bench", "quick_exit.exe")
    checksum_paths = os.path.join(windows_build, "bench", "checksum_paths.exe")
    decode_floor = os.path.join(windows_build, "bench", "decode_floor.exe")
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 7
    threads = len(os.sched_getaffinity(0))
    os.makedirs(WORK, exist_ok=True)
    os.makedirs(RESULTS, exist_ok=True)
    app = os.path.join(WORK, "app")
    print("== making the application folder")
    make_app(app, quick_exit)
    app_bytes = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(app) for n in ns if n != ".complete")
    os.remove(os.path.join(app, ".complete"))

    print("== packing at level %d with %d threads" % (LEVEL, threads))
    payload = os.path.join(WORK, "app.payload")
    pack_seconds = timed([pack, "create", app, "--main", "Quillbeam.exe", "--output", payload,
                          "--level", str(LEVEL), "--threads", str(threads)])
    open(os.path.join(app, ".complete"), "w").close()
    with open(payload, "rb") as f:
        data = f.read()
    frame = os.path.join(WORK, "frame.zst")
    with open(frame, "wb") as f:
        f.write(data[3:-15])
    content = os.path.join(WORK, "content.bin")
    subprocess.run(["zstd", "-d", "-q", "-f", frame, "-o", content], check=True)
    zstd_pack_seconds = timed(["zstd", "-q", "-f", "-%d" % LEVEL, "-T%d" % threads, "--zstd=wlog=27", content,
                               "-o", os.path.join(WORK, "reference.zst")])

    target = os.path.join(WORK, "target")
    template = "Z:" + target.replace("/", "\\")
    exe = os.path.join(WORK, "Quillbeam.exe")
    subprocess.run([pack, "build", "--payload", payload, "--template", template, "--output", exe],
                   check=True)
    bare = os.path.join(WORK, "bare.exe")
    subprocess.run([pack, "build", "--no-payload", "--template", template, "--output", bare],
                   check=True)
    # The launcher's own baseline: a payload of one tiny program.
    tiny = os.path.join(WORK, "tiny")
    os.makedirs(tiny, exist_ok=True)
    shutil.copy(quick_exit, os.path.join(tiny, "quick_exit.exe"))
    subprocess.run([pack, "build", tiny, "--main", "quick_exit.exe", "--template",
                    "Z:" + os.path.join(WORK, "tiny-target").replace("/", "\\"), "--output",
                    os.path.join(WORK, "bare-ok.exe")], check=True)

    tarball = os.path.join(WORK, "app.tar.zst")
    subprocess.run(["tar", "-C", app, "--exclude=.complete", "-cf", os.path.join(WORK, "app.tar"), "."], check=True)
    subprocess.run(["zstd", "-q", "-f", "-%d" % LEVEL, "-T%d" % threads, "--zstd=wlog=27",
                    os.path.join(WORK, "app.tar"), "-o", tarball], check=True)
    extract_dir = os.path.join(WORK, "extract")

    subprocess.run([WINE_SESSION, "start", PREFIX], check=True)
    try:
        print("== measuring, %d rounds" % repeat)
        runs = {k: [] for k in ("cold", "warm", "warm_no_record", "changed", "tar", "zstd_d", "crc",
                                "wine_trivial", "wine_decode")}
        launch = WINE_RUN + [exe]
        record = os.path.join(target, "~vortel-onefile.record")
        largest = os.path.join(target, "Quillbeam.exe")

        def change_largest():
            with open(largest, "r+b") as f:
                f.seek(MAIN_SIZE // 2)
                byte = f.read(1)
                f.seek(MAIN_SIZE // 2)
                f.write(bytes([byte[0] ^ 0xFF]))

        for _ in range(repeat):
            shutil.rmtree(target, ignore_errors=True)
            runs["cold"].append(timed(launch))
            runs["warm"].append(timed(launch))
            os.remove(record)
            runs["warm_no_record"].append(timed(launch))
            change_largest()
            runs["changed"].append(timed(launch))
            shutil.rmtree(extract_dir, ignore_errors=True)
            os.makedirs(extract_dir)
            runs["tar"].append(timed(["tar", "--zstd", "-C", extract_dir, "-xf", tarball]))
            runs["zstd_d"].append(timed(["zstd", "-d", "-q", "-c", frame], stdout=subprocess.DEVNULL))
            runs["crc"].append(crc_of_files(app))
            runs["wine_trivial"].append(timed(WINE_RUN + [quick_exit]))
            runs["wine_decode"].append(timed(WINE_RUN + [decode_floor, payload], stdout=subprocess.DEVNULL))
        memory = {}
        shutil.rmtree(target, ignore_errors=True)
        memory["cold"] = peak_kib(launch)
        memory["warm"] = peak_kib(launch)
        os.remove(record)
        memory["warm_no_record"] = peak_kib(launch)
        change_largest()
        memory["changed"] = peak_kib(launch)
        memory_trivial = peak_kib(WINE_RUN + [quick_exit])
        memory_bare = peak_kib(WINE_RUN + [os.path.join(WORK, "bare-ok.exe")])
        paths = subprocess.run(WINE_RUN + [checksum_paths, "Z:" + target.replace("/", "\\")], capture_output=True,
                               check=True).stdout.decode().split()
        checksum_seconds = {"map": float(paths[1]), "read": float(paths[3])}
    finally:
        subprocess.run([WINE_SESSION, "stop", PREFIX])

    m = {k: median(v) for k, v in runs.items()}
    payload_bytes = len(data)
    floor = m["zstd_d"] + m["crc"]
    results = {
        "files": FILE_COUNT, "bytes": app_bytes, "payload_bytes": payload_bytes, "repeat": repeat,
        "threads": threads, "level": LEVEL,
        "median_seconds": m, "runs_seconds": runs,
        "decode_floor_seconds": floor,
        "warm_ratio": m["warm"] / floor,
        "warm_no_record_ratio": m["warm_no_record"] / floor,
        "changed_ratio": m["changed"] / floor,
        "cold_ratio": m["cold"] / m["tar"],
        "checksum_seconds": checksum_seconds,
        "peak_kib": dict(memory, trivial=memory_trivial, launcher_tiny_payload=memory_bare,
                         limit_cold=memory_trivial + 131072 + payload_bytes // 1024 + 16384,
                         limit_warm=memory_trivial + payload_bytes // 1024 + 16384),
        "launcher_bytes": os.path.getsize(bare),
        "pack_seconds": pack_seconds, "zstd_pack_seconds": zstd_pack_seconds,
        "pack_ratio": pack_seconds / zstd_pack_seconds,
    }
    with open(os.path.join(RESULTS, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    write_table(results)
    write_plot(results)
    print(open(os.path.join(RESULTS, "results.md")).read())


def verdict(ok):
    return "met" if ok else "missed"


def write_table(r):
    m = r["median_seconds"]
    p = r["peak_kib"]
    floor = r["decode_floor_seconds"]
    floor_text = "decode floor (zstd -d to nothing + CRC-32): %.2f + %.2f s" % (m["zstd_d"], m["crc"])
    rows = [
        ("Warm start, record", "%.2f s" % m["warm"], floor_text, "%.2f" % r["warm_ratio"], "<= 0.30",
         verdict(r["warm_ratio"] <= 0.30)),
        ("Warm start, no record", "%.2f s" % m["warm_no_record"], "decode floor: %.2f s" % floor,
         "%.2f" % r["warm_no_record_ratio"], "", ""),
        ("Largest file changed", "%.2f s" % m["changed"], "decode floor: %.2f s" % floor, "%.2f" % r["changed_ratio"],
         "<= 1.10", verdict(r["changed_ratio"] <= 1.10)),
        ("Cold start", "%.2f s" % m["cold"], "tar --zstd -x: %.2f s" % m["tar"], "%.2f" % r["cold_ratio"],
         "<= 1.00", verdict(r["cold_ratio"] <= 1.00)),
        ("Peak memory, warm with record", "%d MiB" % (p["warm"] // 1024),
         "trivial program under Wine: %d MiB" % (p["trivial"] // 1024), "limit %d MiB" % (p["limit_warm"] // 1024),
         "<= limit", verdict(p["warm"] <= p["limit_warm"])),
        ("Peak memory, cold", "%d MiB" % (p["cold"] // 1024), "", "limit %d MiB" % (p["limit_cold"] // 1024),
         "<= limit", verdict(p["cold"] <= p["limit_cold"])),
        ("Peak memory, no record / changed", "%d / %d MiB" % (p["warm_no_record"] // 1024, p["changed"] // 1024), "",
         "limit %d MiB" % (p["limit_cold"] // 1024), "<= limit",
         verdict(max(p["warm_no_record"], p["changed"]) <= p["limit_cold"])),
        ("Launcher size", "%d KB" % (r["launcher_bytes"] // 1000), "executable without payload", "", "< 250 KB",
         verdict(r["launcher_bytes"] < 250_000)),
        ("Packing", "%.1f s" % r["pack_seconds"], "zstd -%d -T%d wlog 27: %.1f s" % (r["level"], r["threads"], r["zstd_pack_seconds"]),
         "%.2f" % r["pack_ratio"], "<= 1.05", verdict(r["pack_ratio"] <= 1.05)),
    ]
    lines = ["# Start-up benchmark", "",
             "%d files, %.1f MB, payload %.1f MB; medians of %d alternating rounds; %d threads." %
             (r["files"], r["bytes"] / 1e6, r["payload_bytes"] / 1e6, r["repeat"], r["threads"]), "",
             "| What | Launcher | Reference | Ratio | Target | |", "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    c = r["checksum_seconds"]
    lines += ["", "Launcher times include Wine; the references run natively. Where the time goes under Wine:", "",
              "| Part | Seconds |", "|---|---|",
              "| Start and end of a trivial Windows program | %.2f |" % m["wine_trivial"],
              "| Decoding the frame to nothing with the launcher's zstd build, Wine's start included | %.2f |"
              % m["wine_decode"],
              "| Checksumming the unpacked files by mapping each whole file, one thread | %.2f |" % c["map"],
              "| The same by reading 64 KB chunks, one thread | %.2f |" % c["read"],
              "",
              "A warm start with its record reads and checksums every file on all cores and decodes nothing;",
              "without a record (or with any file changed) it runs the full pass: the decode, plus the",
              "checksum of every file in place, plus writing what changed.",
              "",
              "Peak memory of the launcher with a one-file payload: %d MiB (it loads shell32, which the trivial"
              % (p["launcher_tiny_payload"] // 1024),
              "program does not).", ""]
    with open(os.path.join(RESULTS, "results.md"), "w") as f:
        f.write("\n".join(lines))


def write_plot(r):
    m = r["median_seconds"]
    starts = os.path.join(WORK, "starts.dat")
    packing = os.path.join(WORK, "packing.dat")
    with open(starts, "w") as f:
        floor = r["decode_floor_seconds"]
        f.write('"Warm" %f %f\n' % (m["warm"], floor))
        f.write('"No record" %f %f\n' % (m["warm_no_record"], floor))
        f.write('"Changed" %f %f\n' % (m["changed"], floor))
        f.write('"Cold" %f %f\n' % (m["cold"], m["tar"]))
    with open(packing, "w") as f:
        f.write('"Packing" %f %f\n' % (r["pack_seconds"], r["zstd_pack_seconds"]))
    script = """
set terminal png size 1200,480
set output '%s'
set multiplot layout 1,2 title 'vortel-onefile against references, median seconds (%d files, %.0f MB)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel 'seconds'
set yrange [0:*]
set grid ytics
set key below
set title 'Start under Wine; reference native: decode floor, or tar for cold'
plot '%s' using 2:xtic(1) title 'launcher', '' using 3 title 'reference'
set title 'Packing at level %d'
plot '%s' using 2:xtic(1) title 'vortel-pack', '' using 3 title 'zstd tool'
unset multiplot
""" % (os.path.join(RESULTS, "plot.png"), r["files"], r["bytes"] / 1e6, starts, r["level"], packing)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


if __name__ == "__main__":
    main()
