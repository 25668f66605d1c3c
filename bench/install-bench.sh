#!/usr/bin/env bash
# Install-mode latency and make-mode speed on a ~170 MiB product payload:
#  - from starting the x64 installer to the start of its setup program (small .init),
#    against the time until the whole product is on disk;
#  - setupkit make natively against the stub's make mode under wine64, same inputs.
# Usage: bench/install-bench.sh [RUNS]   (default 5; packing the payload takes minutes once)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target setupkit -j2 >/dev/null
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target setupstub sample_installer -j2 >/dev/null
bench_dir=build/bench
mkdir -p "$bench_dir"
scripts/wine-prefix.sh init "$PWD/$bench_dir/wineprefix-install"
trap 'scripts/wine-prefix.sh stop "$PWD/$bench_dir/wineprefix-install"' EXIT
/usr/bin/python3 bench/install_bench.py --runs "${1:-5}" --work "$bench_dir" \
  --wineprefix "$PWD/$bench_dir/wineprefix-install"
