#!/usr/bin/env bash
# fuzz.sh FUZZER [SECONDS [SEED_DIR...]]: runs a fuzz target for SECONDS
# (default 600) from its seeds in the repository, fuzz/corpus/<name> (the
# target's name less "_fuzz") and any SEED_DIR given, keeping new inputs in
# build/fuzz-corpus/<name>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzzer=$1
seconds=${2:-600}
shift $(( $# < 2 ? $# : 2 ))
name=$(basename "$fuzzer")
name=${name%_fuzz}
work="$root/build/fuzz-corpus/$name"
mkdir -p "$work"
exec "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 "$work" "$root/fuzz/corpus/$name" "$@"
