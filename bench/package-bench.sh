#!/usr/bin/env bash
# Times the unpacking engine against a single-stream LZMA decode, 7-Zip and a plain tar
# extraction on a ~170 MiB payload made from this machine's own programs and libraries.
# Usage: bench/package-bench.sh [RUNS]   (default 5; takes several minutes)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target setupkit -j2
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target setupkit -j2
bench_dir=build/bench
mkdir -p "$bench_dir"
scripts/wine-prefix.sh init "$PWD/$bench_dir/wineprefix"
trap 'scripts/wine-prefix.sh stop "$PWD/$bench_dir/wineprefix"' EXIT
/usr/bin/python3 bench/package_bench.py --runs "${1:-5}" --work "$bench_dir" \
  --setupkit build/native-release/src/tools/setupkit/setupkit \
  --setupkit-exe build/win64/src/tools/setupkit/setupkit.exe \
  --wineprefix "$PWD/$bench_dir/wineprefix"
