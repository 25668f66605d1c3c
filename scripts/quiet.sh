# Sourced by the scripts that build: `quiet COMMAND...` runs a command without its output
# and, when it fails, shows what it printed (the compiler's messages) on standard error.
quiet() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "failed ($status): $*" >&2
  fi
  rm -f "$log"
  return "$status"
}
