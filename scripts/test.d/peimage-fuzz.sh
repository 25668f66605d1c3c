#!/usr/bin/env bash
# A bounded libFuzzer run over parsing images from bytes and building the image model from
# what parses, seeded with the shared corpus of hand-made PE files.
# Findings land in build/fuzz/peimage-findings.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
seconds=${PEIMAGE_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target peimage_load_fuzz
work=build/fuzz/peimage-corpus
findings=build/fuzz/peimage-findings
mkdir -p "$work" "$findings"
seeds=()
corpus=$(sed -n 's/^SETUPKIT_PE_CORPUS:[A-Z]*=//p' build/fuzz/CMakeCache.txt)
if [ -d "$corpus" ]; then
  seeds=("$corpus")
fi
log=build/fuzz/peimage-fuzz.log
status=0
build/fuzz/tests/fuzz/peimage/peimage_load_fuzz "$work" "${seeds[@]}" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=1048576 -timeout=20 \
  -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || status=$?
# Coverage after the seeds and at the end: a figure that stays in single digits means the
# loader is not instrumented and the run is blind.
grep -m1 'INITED' "$log" || true
tail -n 15 "$log"
exit "$status"
