#!/usr/bin/env bash
# A bounded libFuzzer run over the package checks and the unpacking engine, seeded with
# packages that the native packer makes from small trees.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
seconds=${PACKAGE_FUZZ_SECONDS:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_package -j2

corpus=build/fuzz/package-corpus
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$corpus"
setupkit=build/native/src/tools/setupkit/setupkit
mkdir -p "$seeds/a/dir/sub" "$seeds/b/only/folders"
printf 'alpha' >"$seeds/a/dir/one.txt"
: >"$seeds/a/dir/sub/empty"
printf '[Config]\nslient=1\n' >"$seeds/a/_last.ini"
"$setupkit" pack "$seeds/a" "$corpus/seed-files.pkg"
"$setupkit" pack "$seeds/b" "$corpus/seed-folders.pkg"

build/fuzz/tests/fuzz/fuzz_package -max_total_time="$seconds" -max_len=8192 \
  -rss_limit_mb=2048 -artifact_prefix=build/fuzz/ -print_final_stats=1 "$corpus"
