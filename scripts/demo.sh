#!/usr/bin/env bash
# Sets everything up and runs the main job: builds the sample application
# Quillbeam for Windows, packs its folder into a payload and lists it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset native >/dev/null && cmake --build --preset native --target vortel-pack >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows --target Quillbeam >/dev/null

app="$root/build/windows/quillbeam-app"
out="$root/build/demo"
mkdir -p "$out"
echo "== packing $app"
build/native/vortel-pack create "$app" --main Quillbeam.exe --output "$out/Quillbeam.payload"
ls -l "$out/Quillbeam.payload"
echo "== entries"
build/native/vortel-pack list "$out/Quillbeam.payload"
