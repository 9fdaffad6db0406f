#!/usr/bin/env bash
# Sets everything up, builds the three trees and runs every test:
#   native   the packer and the byte-handling code on Linux
#   windows  the same code and the Windows programs, under Wine
#   fuzz     the native tests again under ASan and UBSan, and the fuzz target
# Ends with one line counting the tests of all three.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1

prefix="$root/build/windows/wineprefix"
trap 'scripts/wine-session stop "$prefix" >/dev/null 2>&1 || true' EXIT

fuzz_seconds=${VORTEL_FUZZ_SECONDS:-60}
passed=0
failed=0
for preset in native windows fuzz; do
  echo "== $preset"
  extra=()
  [ "$preset" = fuzz ] && extra=(-DVORTEL_FUZZ_SECONDS="$fuzz_seconds")
  if ! cmake --preset "$preset" "${extra[@]}" >/dev/null || ! cmake --build --preset "$preset"; then
    echo "== $preset: build failed"
    failed=$((failed + 1))
    continue
  fi
  log="$root/build/$preset-ctest.log"
  ctest --preset "$preset" 2>&1 | tee "$log"
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)
  if [ -z "$summary" ]; then
    failed=$((failed + 1))
    continue
  fi
  total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
  bad=$(echo "$summary" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
