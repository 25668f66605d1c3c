#!/usr/bin/env bash
# Sets up the machine and runs every test of every build: native unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows unit tests under wine64,
# the shipped i686 build, and the system tests (pytest) against the built programs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh

step() { printf '\n==== %s\n' "$*"; }

step "native build and unit tests"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native

step "win64 build and unit tests under wine64"
cmake --preset win64 >/dev/null
cmake --build --preset win64
ctest --preset win64

step "win32 build (the shipped stub)"
cmake --preset win32 >/dev/null
cmake --build --preset win32

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  step "$(basename "$extra" .sh)"
  bash "$extra"
done

step "system tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system
