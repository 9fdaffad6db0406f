#!/usr/bin/env bash
# Sets everything up, builds the packer and the benchmark's programs, and runs the
# warm-start benchmark. Results: bench/results/warm-check.md, warm-check.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset native >/dev/null && cmake --build --preset native --target vortel-pack >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows --target quick_exit start_only listing_floor >/dev/null
python3 -u bench/warm_check.py build/native/vortel-pack build/windows "$@"
