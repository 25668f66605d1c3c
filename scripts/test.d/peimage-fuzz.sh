#!/usr/bin/env bash
# A bounded libFuzzer run over parsing images from bytes and building the image model from
# what parses, seeded with the shared corpus of hand-made PE files.
# Findings land in build/fuzz/peimage-findings.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source scripts/fuzz-common.sh
fuzz_prepare peimage peimage_load_fuzz
seeds=()
pe_corpus=$(sed -n 's/^SETUPKIT_PE_CORPUS:[A-Z]*=//p' build/fuzz/CMakeCache.txt)
if [ -d "$pe_corpus" ]; then
  seeds=("$pe_corpus")
fi
fuzz_run build/fuzz/tests/fuzz/peimage/peimage_load_fuzz "${PEIMAGE_FUZZ_SECONDS:-60}" 1048576 \
  "${seeds[@]}"
