#!/usr/bin/env bash
# Packages on a ~170 MiB payload made from this machine's own programs and libraries, or
# (KIND text) on ~100 MiB of its C headers, Python library and documentation:
#  - pack: package size, packing time and packing memory of `setupkit pack` (default and
#    --best) against 7-Zip's default and -mx9 archives and one solid LZMA stream, the bytes
#    after each of --best's levers (cumulative), and the engine's unpack time for the
#    default and the --best package (RUNS runs, default 3; packing runs once, long);
#  - unpack: the unpacking engine, natively and under wine64, against a single-stream LZMA
#    decode, 7-Zip and a plain tar extraction (RUNS runs, default 5; several minutes).
# Usage: bench/package-bench.sh [RUNS] [all|pack|unpack] [programs|text]
#        (default: both, all, programs; PAYLOAD_MIB sizes the payload, default 170 for
#        programs and 100 for text)
[ "${3:-programs}" != text ] || [ -n "${PAYLOAD_MIB:-}" ] || export PAYLOAD_MIB=100
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build native-release setupkit
build win64 setupkit
start_prefix wineprefix
runs=()
[ -z "${1:-}" ] || runs=(--pack-runs "$1" --unpack-runs "$1")
/usr/bin/python3 bench/package_bench.py "${2:-all}" "${runs[@]}" --payload-mib "$payload_mib" \
  --payload-kind "${3:-programs}" \
  --work "$bench_dir" \
  --setupkit build/native-release/src/tools/setupkit/setupkit \
  --setupkit-exe build/win64/src/tools/setupkit/setupkit.exe \
  --wineprefix "$prefix"
