# The bounded libFuzzer runs of scripts/test.d share these; sourced from the repository's
# root, after `set -euo pipefail`.

# fuzz_prepare NAME TARGET: builds TARGET of the fuzz preset and sets the run's folders,
# corpus (build/fuzz/NAME-corpus) and findings (build/fuzz/NAME-findings), and its log.
fuzz_prepare() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "$2"
  corpus=build/fuzz/$1-corpus
  findings=build/fuzz/$1-findings
  log=build/fuzz/$1-fuzz.log
  mkdir -p "$corpus" "$findings"
}

# fuzz_run PROGRAM SECONDS MAX_LEN [SEED_FOLDER...]: runs the fuzzer over the corpus and
# the seeds, prints the coverage after the seeds and at the end (a figure that stays in
# single digits means the code is not instrumented and the run is blind) and returns the
# fuzzer's status.
fuzz_run() {
  local program=$1 seconds=$2 max_len=$3 status=0
  shift 3
  "$program" "$corpus" "$@" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -max_len="$max_len" -timeout=20 -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$log" 2>&1 || status=$?
  grep -m1 'INITED' "$log" || true
  tail -n 15 "$log"
  return "$status"
}
