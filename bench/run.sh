#!/usr/bin/env bash
# Sets everything up, builds the packer and the benchmark's programs, and runs the
# start-up benchmark. Results: bench/results/results.md, results.json, plot.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset native >/dev/null && cmake --build --preset native --target vortel-pack >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows --target quick_exit checksum_paths decode_floor >/dev/null
python3 -u bench/bench.py build/native/vortel-pack build/windows "$@"
