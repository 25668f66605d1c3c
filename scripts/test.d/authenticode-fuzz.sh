#!/usr/bin/env bash
# A bounded libFuzzer run over reading signatures: certificate tables and signed images
# from bytes. Seeded with the x64 stub signed by a throw-away certificate when the win64
# build and osslsigncode are there. Findings land in build/fuzz/authenticode-findings.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source scripts/fuzz-common.sh
fuzz_prepare authenticode authenticode_fuzz
stub=build/win64/src/app/setupstub.exe
if [ -f "$stub" ] && [ ! -f "$corpus/signed-stub.exe" ] && command -v osslsigncode >/dev/null; then
  keys=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/key.pem" -out "$keys/cert.pem" \
    -subj "/CN=fuzz seed" -days 1 >/dev/null 2>&1
  osslsigncode sign -certs "$keys/cert.pem" -key "$keys/key.pem" -h sha256 -in "$stub" \
    -out "$corpus/signed-stub.exe" >/dev/null
  rm -rf "$keys"
fi
fuzz_run build/fuzz/tests/fuzz/authenticode/authenticode_fuzz \
  "${AUTHENTICODE_FUZZ_SECONDS:-60}" 262144
