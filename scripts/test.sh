#!/usr/bin/env bash
# Sets up the machine and runs every test of every build: native unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows unit tests of the x64 and
# the shipped i686 build under Wine, and the system tests (pytest) against the built
# programs, for both stubs. The last lines say how the i686 stub ran, or why it did not.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
route=$(sed -n 's/^route=//p' build/i686-route)
reason=$(sed -n 's/^reason=//p' build/i686-route)

step() { printf '\n==== %s\n' "$*"; }

i686_line() {
  if [ "$route" = none ]; then
    printf '\n==== i686 stub NOT run: %s\n' "$reason"
  else
    printf '\n==== i686 stub run by the unit and system tests (%s route: %s)\n' "$route" "$reason"
  fi
}

step "native build and unit tests"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native

step "win64 build and unit tests under wine64"
cmake --preset win64 >/dev/null
cmake --build --preset win64
ctest --preset win64

step "win32 build (the shipped stub) and its unit tests under 32-bit Wine"
cmake --preset win32 >/dev/null
cmake --build --preset win32

# The release build that the system tests package (scripts/package.sh) needs nothing but
# the two stubs, so it is built from here on in a folder of its own, at the lowest
# priority: it takes what the unit tests and the fuzz runs (bounded in time, one processor
# each) leave idle, and the system tests then only package it.
release_log=build/native-release-early.log
setsid nice -n 19 bash -c 'cmake --preset native-release && cmake --build --preset native-release' \
  </dev/null >"$release_log" 2>&1 &
release_pid=$!
stop_release_build() { kill -- "-$release_pid" 2>/dev/null || true; }
trap stop_release_build EXIT

if [ "$route" != none ]; then
  ctest --preset win32
fi

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  step "$(basename "$extra" .sh)"
  bash "$extra"
done

if ! wait "$release_pid"; then
  cat "$release_log" >&2
  echo "the release build (native-release) failed" >&2
  exit 1
fi
trap - EXIT

# Two workers (pytest-xdist), each with Wine prefixes and an X display of its own: one
# alone leaves much of the second processor idle. Cases on a costly shared fixture stay on
# one worker (xdist_group).
step "system tests"
trap i686_line EXIT
/usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=20 -n 2 --dist loadgroup tests/system
