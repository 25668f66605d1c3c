#!/usr/bin/env bash
# Package size, packing time and packing memory of `setupkit pack` (default and --best)
# against 7-Zip's default and -mx9 archives and one solid LZMA stream of the same
# ~170 MiB payload, and the engine's unpack time for each package.
# Usage: bench/pack-bench.sh [RUNS]   (unpack runs, default 3; packing runs once, takes long)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target setupkit -j2 >/dev/null
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target setupkit -j2 >/dev/null
bench_dir=build/bench
mkdir -p "$bench_dir"
scripts/wine-prefix.sh init "$PWD/$bench_dir/wineprefix"
trap 'scripts/wine-prefix.sh stop "$PWD/$bench_dir/wineprefix"' EXIT
/usr/bin/python3 bench/pack_bench.py --runs "${1:-3}" --work "$bench_dir" \
  --setupkit build/native-release/src/tools/setupkit/setupkit \
  --setupkit-exe build/win64/src/tools/setupkit/setupkit.exe \
  --wineprefix "$PWD/$bench_dir/wineprefix"
