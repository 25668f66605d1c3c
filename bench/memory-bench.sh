#!/usr/bin/env bash
# Peak memory of an install run on a large installer: 80 MiB of incompressible product
# payload, so that the installer file is about as large as what it unpacks. Reports the
# stub's peak resident memory against the installer's size, and the peak of
# `setupkit inspect` on the same file. The i686 stub is left out, with the reason, where
# this machine runs no 32-bit programs natively (its figure would be the emulator's).
# Usage: bench/memory-bench.sh [RUNS]   (default 3)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target setupkit -j2 >/dev/null
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target setupstub sample_installer -j2 >/dev/null
stubs=x64
if grep -qx 'route=wow64' build/i686-route 2>/dev/null; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 --target setupstub -j2 >/dev/null
  stubs=i686,x64
else
  echo "i686 stub not measured: $(sed -n 's/^reason=//p' build/i686-route 2>/dev/null)"
fi
bench_dir=build/bench
mkdir -p "$bench_dir"
scripts/wine-prefix.sh init "$PWD/$bench_dir/wineprefix-memory"
trap 'scripts/wine-prefix.sh stop "$PWD/$bench_dir/wineprefix-memory"' EXIT
/usr/bin/python3 bench/memory_bench.py --runs "${1:-3}" --work "$bench_dir" \
  --wineprefix "$PWD/$bench_dir/wineprefix-memory" --stubs "$stubs"
