#!/usr/bin/env bash
# A bounded libFuzzer run over reading signatures: certificate tables and signed images
# from bytes. Seeded with the x64 stub signed by a throw-away certificate when the win64
# build and osslsigncode are there. Findings land in build/fuzz/authenticode-findings.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
seconds=${AUTHENTICODE_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target authenticode_fuzz
work=build/fuzz/authenticode-corpus
findings=build/fuzz/authenticode-findings
mkdir -p "$work" "$findings"
stub=build/win64/src/app/setupstub.exe
if [ -f "$stub" ] && [ ! -f "$work/signed-stub.exe" ] && command -v osslsigncode >/dev/null; then
  keys=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/key.pem" -out "$keys/cert.pem" \
    -subj "/CN=fuzz seed" -days 1 >/dev/null 2>&1
  osslsigncode sign -certs "$keys/cert.pem" -key "$keys/key.pem" -h sha256 -in "$stub" \
    -out "$work/signed-stub.exe" >/dev/null
  rm -rf "$keys"
fi
log=build/fuzz/authenticode-fuzz.log
status=0
build/fuzz/tests/fuzz/authenticode/authenticode_fuzz "$work" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=262144 -timeout=20 \
  -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || status=$?
grep -m1 'INITED' "$log" || true
tail -n 15 "$log"
exit "$status"
