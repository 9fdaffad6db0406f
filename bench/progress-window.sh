#!/usr/bin/env bash
# Sets everything up, builds what it needs and measures cold starts with and
# without the progress window. Results: bench/results/progress-window.md, .json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# A window manager for the virtual display, as every desktop has one.
if ! command -v openbox >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y --no-install-recommends openbox >/dev/null
  else sudo apt-get install -y --no-install-recommends openbox >/dev/null; fi
fi
cmake --preset native >/dev/null && cmake --build --preset native --target vortel-pack >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows --target quick_exit spawn_bare >/dev/null
python3 -u bench/progress_window.py build/native/vortel-pack build/windows "$@"
