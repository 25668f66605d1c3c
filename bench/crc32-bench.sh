#!/usr/bin/env bash
# The CRC-32 on a PAYLOAD_MIB (default 170) buffer: table path against the path the
# engine takes, natively (g++ -O2) and under wine64 (MinGW x86_64 -O2), with each one's
# share of the engine's decode time (DECODE_SECONDS, default 2.3 s for 170 MiB).
# Usage: bench/crc32-bench.sh [RUNS]   (default 5)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=${1:-5}
decode=${DECODE_SECONDS:-2.3}
flags=(-std=c++17 -O2 -Wall -Wextra -Werror -Isrc/shared/package/include -Isrc/package
  bench/crc32_bench.cpp src/shared/package/Crc32.cpp)
quiet g++ "${flags[@]}" -o "$bench_dir/crc32_bench"
quiet x86_64-w64-mingw32-g++ "${flags[@]}" -static -o "$bench_dir/crc32_bench.exe"
echo "native:"
"$bench_dir/crc32_bench" "$payload_mib" "$runs" "$decode"
start_prefix wineprefix
echo "wine64:"
WINEPREFIX="$prefix" scripts/wine.sh "$bench_dir/crc32_bench.exe" "$payload_mib" "$runs" "$decode"
