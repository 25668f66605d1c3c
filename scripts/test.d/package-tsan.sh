#!/usr/bin/env bash
# The package tests (engine workers, the packer's parallel compression, two engines at
# once) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan --target package_tests -j2
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build/native-tsan/tests/unit/package/package_tests
