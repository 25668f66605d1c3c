#!/usr/bin/env bash
# Peak memory at three product sizes: 80 MiB of incompressible payload (the installer is
# about as large as what it unpacks), and 1 GiB and 3.5 GiB of zero files (tiny installers,
# so only the unpacked size is large). For each: `setupkit pack`, an install run of the x64
# stub under wine64, `setupkit unpack` and `setupkit inspect`. The i686 stub is left out,
# with the reason, where this machine runs no 32-bit programs natively (its figure would be
# the emulator's). Needs about 8 GiB of free disk; MAX_MIB=1024 stops after 1 GiB,
# MIN_MIB=1024 starts there.
# Usage: bench/memory-bench.sh [RUNS]   (default 1)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build native-release setupkit
build win64 setupstub sample_installer
stubs=x64
if grep -qx 'route=wow64' build/i686-route 2>/dev/null; then
  build win32 setupstub
  stubs=i686,x64
else
  echo "i686 stub not measured: $(sed -n 's/^reason=//p' build/i686-route 2>/dev/null)"
fi
start_prefix wineprefix-memory
/usr/bin/python3 bench/memory_bench.py --runs "${1:-1}" --work "$bench_dir" \
  --wineprefix "$prefix" --stubs "$stubs" --max-mib "${MAX_MIB:-3584}" --min-mib "${MIN_MIB:-0}"
