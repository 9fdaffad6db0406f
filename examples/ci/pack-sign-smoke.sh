#!/usr/bin/env bash
# The Linux steps of a CI job (docs/ci.md): pack, sign, start once.
#   pack-sign-smoke.sh APP_DIR MAIN OUT.exe CERT.pem KEY.pem [ARG...]
# Needs vortel-pack on the PATH, osslsigncode, and Wine for the smoke start
# (WINE, default wine). Ends with the first failing step's status.
set -euo pipefail
app=$1 main=$2 out=$3 cert=$4 key=$5
shift 5
unsigned="${out%.exe}-unsigned.exe"
# 0: built; 1: wrong use or unusable input (one line on stderr); 2: a
# damaged payload given with --payload.
vortel-pack build "$app" --main "$main" --output "$unsigned" --quiet
vortel-pack verify "$unsigned" >/dev/null
rm -f "$out"  # osslsigncode writes no existing file
osslsigncode sign -certs "$cert" -key "$key" -in "$unsigned" -out "$out" >/dev/null
osslsigncode verify -CAfile "$cert" -in "$out" >/dev/null
rm -f "$unsigned"
# The smoke start: the application's own status, or the launcher's 2 (a
# report: damaged, cannot write its folder, cannot start), 3 (an abnormal
# end) or 4 (cancelled). Its first line of output goes to the log.
status=0
${WINE:-wine} "$out" "$@" > smoke.log 2>&1 || status=$?
head -n 1 smoke.log
exit $status
