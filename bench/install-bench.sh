#!/usr/bin/env bash
# Install-mode latency, memory and make-mode speed on a ~170 MiB product payload, for the
# shipped i686 stub and its x64 twin:
#  - from starting the installer to the start of its setup program (small .init), against
#    the time until the whole product is on disk, the whole run and the stub's peak memory;
#  - setupkit make natively against the stub's make mode under Wine, same inputs.
# The i686 stub is left out, with the reason, where this machine runs no 32-bit programs
# (build/i686-route).
# Usage: bench/install-bench.sh [RUNS]   (default 5; packing the payload takes minutes once)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target setupkit -j2 >/dev/null
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target setupstub sample_installer -j2 >/dev/null
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target setupstub -j2 >/dev/null
stubs=i686,x64
if grep -qx 'route=none' build/i686-route; then
  echo "i686 stub not measured: $(sed -n 's/^reason=//p' build/i686-route)"
  stubs=x64
fi
bench_dir=build/bench
mkdir -p "$bench_dir"
scripts/wine-prefix.sh init "$PWD/$bench_dir/wineprefix-install"
trap 'scripts/wine-prefix.sh stop "$PWD/$bench_dir/wineprefix-install"' EXIT
/usr/bin/python3 bench/install_bench.py --runs "${1:-5}" --work "$bench_dir" \
  --wineprefix "$PWD/$bench_dir/wineprefix-install" --stubs "$stubs"
