#!/usr/bin/env bash
# SetupKit beside NSIS (Debian's nsis: one solid LZMA stream, 16 MiB dictionary, silent
# install) on the same trees: a documentation tree (2 600 files of /usr/share/doc), 68 of
# Wine's x86_64 PE DLLs (48 MiB), and the package bench's programs and text payloads
# (PAYLOAD_MIB each, default 170). For each: the installers' bytes, build time and memory
# (`setupkit build` default and --best, makensis), unpack time under wine64 (the x64 stub's
# -u against NSIS's amd64 installer with /S /D=) and on the 32-bit route (the i686 stub
# against NSIS's x86 installer), min of interleaved runs with every unpacked tree compared
# to its source, peak memory and the wineserver's CPU time; then the server requests of
# one traced run each, per file and per folder by request kind.
# Usage: bench/peer-bench.sh [RUNS] [--no-i686] [--no-count] [--runs32 N] [--payloads LIST]
#                            [--before REV] [--sizes-only]
#        (default 5 wine64 runs, 2 on the 32-bit route; LIST of docs,dlls,programs,text and
#        small, 100 000 files of 200 to 3 000 bytes, not in the default list; an empty LIST
#        counts only the per-file and per-folder requests). --before builds the x64 stub of
#        the git revision REV and unpacks the default layout around it in the wine64 runs
#        too, the same packages, to compare stubs.
# --sizes-only builds the installers and prints their sizes and build figures, and starts
# no Wine at all: no unpack run, no request count.
# The 32-bit route is left out where this machine has none, and with --no-i686: where it
# is emulated (qemu-i386) every 32-bit Wine start takes seconds.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
if ! command -v makensis >/dev/null; then
  [ "$(id -u)" = 0 ] || { echo "makensis is missing: apt-get install nsis" >&2; exit 1; }
  quiet apt-get install -y nsis
fi
runs=5
[[ "${1:-}" =~ ^[0-9]+$ ]] && { runs=$1; shift; }
extra=()
args=()
before=
while [ $# -gt 0 ]; do
  case $1 in
    --before) before=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ -n "$before" ]; then
  # A worktree of its own, built once per revision.
  rev=$(git rev-parse --short "$before^{commit}")
  tree=$PWD/build/bench-before-$rev
  [ -d "$tree" ] || git worktree add -q --detach "$tree" "$rev"
  (cd "$tree" && quiet cmake --preset win64 && quiet cmake --build --preset win64 --target setupstub -j2)
  stub=$(find "$tree/build/win64" -name setupstub.exe -print -quit)
  [ -n "$stub" ] || { echo "no x64 stub was built for $before" >&2; exit 1; }
  extra+=(--before-stub "$stub")
fi
if grep -qx 'route=none' build/i686-route; then
  echo "32-bit route not measured: $(sed -n 's/^reason=//p' build/i686-route)"
  extra=(--no-i686)
fi
build native-release setupkit
build win64 setupstub sample_installer
build win32 setupstub
if [[ " ${args[*]} " == *" --sizes-only "* ]]; then
  /usr/bin/python3 bench/peer_bench.py --work "$bench_dir" --payload-mib "$payload_mib" \
    "${extra[@]}" "${args[@]}"
  exit
fi
start_prefix wineprefix-peer
/usr/bin/python3 bench/peer_bench.py --runs "$runs" --work "$bench_dir" \
  --wineprefix "$prefix" --payload-mib "$payload_mib" "${extra[@]}" "${args[@]}"
