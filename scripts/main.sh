#!/usr/bin/env bash
# Sets up the machine, builds the three presets and runs the end-to-end demo: a sample
# installer program and product are packed, installers are made for i686 (the shipped
# one) and x64, and each runs under Wine in install mode.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/quiet.sh
bash scripts/setup.sh
for preset in native win64 win32; do
  echo "building $preset..."
  quiet cmake --preset "$preset"
  quiet cmake --build --preset "$preset"
done
/usr/bin/python3 scripts/demo.py
