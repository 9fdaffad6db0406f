#!/usr/bin/env bash
# release.sh [--no-build] [OUT_DIR]: the release set in one folder (default
# build/release): the Linux packer and the Windows packer, stripped, their
# SHA-256 sums and a short text of what each needs. Builds the two packers
# first (after scripts/setup.sh), unless --no-build: then it takes those the
# trees hold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=1
if [ "${1:-}" = "--no-build" ]; then build=0; shift; fi
out=${1:-$root/build/release}
cd "$root"
if [ $build -eq 1 ]; then
  for preset in native windows; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target vortel-pack >/dev/null
  done
fi
mkdir -p "$out"
strip -o "$out/vortel-pack" build/native/vortel-pack
x86_64-w64-mingw32-strip -o "$out/vortel-pack.exe" build/windows/vortel-pack.exe
chmod 755 "$out/vortel-pack" "$out/vortel-pack.exe"
version=$("$out/vortel-pack" --version)
glibc=$(objdump -T "$out/vortel-pack" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -t. -k1,1n -k2,2n -u | tail -n1)
cat > "$out/README.txt" <<TEXT
$version

vortel-pack      the packer for Linux (x86-64). One file: zstd, zlib and the
                 C++ runtime are inside; it needs the C library alone,
                 glibc $glibc or later (Debian 12, Ubuntu 22.10 and later).
vortel-pack.exe  the packer for 64-bit Windows. One file: it needs nothing
                 beyond Windows' own DLLs.

Either builds the same executables from the same folder. Copy it anywhere
and run it; "vortel-pack --help" lists the options. SHA256SUMS holds the
files' SHA-256 sums ("sha256sum -c SHA256SUMS" checks them).
TEXT
(cd "$out" && sha256sum vortel-pack vortel-pack.exe README.txt > SHA256SUMS)
echo "release: $out ($version)"
