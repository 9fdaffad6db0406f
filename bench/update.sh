#!/usr/bin/env bash
# Sets everything up, builds the packer and the benchmark's programs, and runs the
# update benchmark. Results: bench/results/update.md, update.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset native >/dev/null && cmake --build --preset native --target vortel-pack >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows --target quick_exit write_floor start_only >/dev/null
python3 -u bench/update.py build/native/vortel-pack build/windows "$@"
