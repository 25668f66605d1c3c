#!/usr/bin/env bash
# Sets up the machine, builds all three presets and says where the stubs are.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
for preset in native win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done
echo "Shipped installer stub (i686): $(pwd)/build/win32/src/app/setupstub.exe"
echo "64-bit stub (runs under wine64): $(pwd)/build/win64/src/app/setupstub.exe"
echo "Vendor tool (Linux):            $(pwd)/build/native/src/tools/setupkit/setupkit"
