#!/usr/bin/env bash
# fuzz.sh FUZZER [SECONDS]: runs the payload fuzz target from the seed corpus
# in the repository (the golden payloads and fuzz/corpus) for SECONDS
# (default 600), with new inputs kept in build/fuzz-corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzzer=$1
seconds=${2:-600}
work="$root/build/fuzz-corpus"
mkdir -p "$work"
exec "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 "$work" "$root/fuzz/corpus" \
  "$root/tests/data/payload/good" "$root/tests/data/payload/bad"
