#!/usr/bin/env bash
# Builds an installer of about 57 MiB with the optimised `setupkit make` and reports its
# wall time and peak memory. The image model holds the section bodies and, while it
# writes, one output buffer of the file's size: the peak should stay near twice the
# installer's size (plus the blob pages that the copy touches through the mapping).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target setupkit >/dev/null
stub=${1:-build/win32/src/app/setupstub.exe}
[ -f "$stub" ] || { echo "no stub at $stub: build the win32 preset or name one" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((0x292F96)) /dev/urandom >"$work/init.bin"
head -c $((0x35841CD)) /dev/urandom >"$work/packet.bin"
for run in 1 2 3; do
  /usr/bin/time -f "run $run: %e s wall, %M KiB peak" build/native-release/src/tools/setupkit/setupkit \
    make "-in:$stub" "-out:$work/setup.exe" "-.init:$work/init.bin" "-.packet:$work/packet.bin"
done
size=$(stat -c %s "$work/setup.exe")
echo "installer: $size bytes ($((size / 1024)) KiB)"
