#!/usr/bin/env bash
# Builds the Debian package of setupkit with both stubs: the i686 stub (win32 preset) and
# the x64 stub (win64 preset), then the tool (native-release preset), which installs the
# two stubs under share/setupkit; CPack writes build/native-release/setupkit_VERSION_amd64.deb.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/quiet.sh
bash scripts/setup.sh
for preset in win32 win64; do
  quiet cmake --preset "$preset"
  quiet cmake --build --preset "$preset" --target setupstub
done
quiet cmake --preset native-release
quiet cmake --build --preset native-release
quiet cpack --preset deb
ls build/native-release/setupkit_*_amd64.deb
