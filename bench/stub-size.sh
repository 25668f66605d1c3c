#!/usr/bin/env bash
# Prints both stubs' stripped sizes against their limits and the largest contributors
# from the linker's map file (written beside each stub), so that a change that adds to
# the fixed cost of every installer is seen at once.
# Usage: bench/stub-size.sh [TOP]   (default 25 contributors per stub)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
for preset in win32 win64; do
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target setupstub >/dev/null
done
/usr/bin/python3 bench/stub_size.py --top "${1:-25}" \
  --stub i686 build/win32/src/app/setupstub.exe build/win32/src/app/setupstub.map 131072 \
  --stub x64 build/win64/src/app/setupstub.exe build/win64/src/app/setupstub.map 131072
