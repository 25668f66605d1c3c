#!/usr/bin/env bash
# Install-mode latency, memory and make-mode speed on a ~170 MiB product payload, for the
# shipped i686 stub and its x64 twin:
#  - from starting the installer to the start of its setup program (small .init), against
#    the time until the whole product is on disk, the whole run and the stub's peak memory;
#  - setupkit make natively against the stub's make mode under Wine, same inputs.
# The i686 stub is left out, with the reason, where this machine runs no 32-bit programs
# (build/i686-route).
# Usage: bench/install-bench.sh [RUNS]   (default 5; packing the payload takes minutes once)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build native-release setupkit
build win64 setupstub sample_installer
build win32 setupstub
stubs=i686,x64
if grep -qx 'route=none' build/i686-route; then
  echo "i686 stub not measured: $(sed -n 's/^reason=//p' build/i686-route)"
  stubs=x64
fi
start_prefix wineprefix-install
/usr/bin/python3 bench/install_bench.py --runs "${1:-5}" --work "$bench_dir" \
  --wineprefix "$prefix" --stubs "$stubs" --payload-mib "$payload_mib"
