#!/usr/bin/env bash
# Sets everything up and runs the main job: builds the sample application
# Quillbeam for Windows, packs its folder into the single-file Quillbeam.exe
# and runs it twice under Wine. The first run unpacks the application into
# the per-user cache folder; the second finds every file in place and
# writes nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
echo "== building the packer (it carries the prebuilt launcher) and the sample application"
cmake --preset native >/dev/null && cmake --build --preset native --target vortel-pack >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows --target Quillbeam >/dev/null

app="$root/build/windows/quillbeam-app"
out="$root/build/demo"
mkdir -p "$out"
echo "== the application folder"
(cd "$app" && find . -type f | sort)
echo "== packing it into one file"
build/native/vortel-pack build "$app" --main Quillbeam.exe --output "$out/Quillbeam.exe"
ls -l "$out/Quillbeam.exe"
build/native/vortel-pack list "$out/Quillbeam.exe"

prefix="$root/build/demo/wineprefix"
trap 'scripts/wine-session stop "$prefix" >/dev/null 2>&1 || true' EXIT
scripts/wine-session start "$prefix"
cache=$(ls -d "$prefix"/drive_c/users/*/AppData/Local 2>/dev/null | head -n1)
rm -rf "$cache/Quillbeam"

# The end of a start (flushing what it wrote, so that the folder's listings
# are trusted after a restart too) is a detached maintenance run's: each run
# waits for it, so that the second run shows what a later start does.
maintenance_runs() {
  local f
  for f in /proc/[0-9]*/cmdline; do
    # A process may end between the listing and the read: the failed
    # redirection is the shell's own, so its message goes to the group's
    # standard error, which is dropped.
    { tr '\0' ' ' < "$f"; } 2>/dev/null | grep -q 'Quillbeam\.exe maintenance' && echo "$f"
  done
  return 0
}
wait_for_maintenance() { while [ -n "$(maintenance_runs)" ]; do sleep 0.1; done; }

# The default template: {CACHE_DIR}\Quillbeam\<payload id>, one folder per version.
snapshot() { (cd "$cache"/Quillbeam/*/ && find . -type f -printf '%p %s %TY-%Tm-%Td %TT\n' | sort); }

for run in first second; do
  echo "== $run run: Quillbeam.exe \"My Document.qb\" --verbose"
  status=0
  scripts/wine-run "$prefix" "$out/Quillbeam.exe" "My Document.qb" --verbose | tr -d '\r' || status=$?
  echo "exit status: $status"
  wait_for_maintenance
  if [ "$run" = first ]; then
    echo "== unpacked into %LOCALAPPDATA%\\Quillbeam\\$(basename "$cache"/Quillbeam/*/)"
    snapshot | tee "$out/first-run.txt"
  else
    snapshot > "$out/second-run.txt"
    if cmp -s "$out/first-run.txt" "$out/second-run.txt"; then
      echo "== second run: every file was already in place, nothing was written"
    else
      echo "== second run changed files:"; diff "$out/first-run.txt" "$out/second-run.txt" || true
    fi
  fi
done
