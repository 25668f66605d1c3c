#!/usr/bin/env bash
# wine-prefix.sh init|stop PREFIX
#   init: create the Wine prefix once (under a lock) and start its server detached. The
#         prefix runs 64-bit and, where build/i686-route has a route, 32-bit programs.
#   stop: end the prefix's server and every Wine process in it.
# Wine's helper processes inherit the standard streams and open descriptors of whoever
# starts the server, so everything is started with /dev/null streams and without the
# lock's descriptor; otherwise ctest would wait for the server to exit.
set -eu
action=${1:?init or stop}
prefix=${2:?prefix folder}
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wine="$here/wine.sh"
server=/usr/lib/wine/wineserver64
route_file="${SETUPKIT_I686_ROUTE_FILE:-$here/../build/i686-route}"
route=$(sed -n 's/^route=//p' "$route_file" 2>/dev/null || true)

# A prefix made while 32-bit programs could not run has no 32-bit system folder, and
# updating it does not add one: such a prefix is made again.
usable() {
  [ -f "$prefix/.setupkit-ready" ] || return 1
  case "${route:-none}" in
    none) return 0 ;;
    *) [ -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ] ;;
  esac
}

# Wine links the user's shell folders (Desktop, Documents, ...) to $HOME; a prefix of the
# tests gets real folders of its own, so that nothing run in it sees or walks $HOME.
own_shell_folders() {
  local link
  for link in "$prefix"/drive_c/users/*/*; do
    if [ -L "$link" ]; then
      rm "$link"
      mkdir "$link"
    fi
  done
}

case "$action" in
  init)
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if ! usable; then
      "$server" -k 9>&- </dev/null >/dev/null 2>&1 || true
      timeout 60 "$server" -w 9>&- </dev/null >/dev/null 2>&1 || true
      rm -rf "$prefix"
      "$server" -p 9>&- </dev/null >/dev/null 2>&1 || true
      "$wine" wineboot -i 9>&- </dev/null >/dev/null 2>&1
      own_shell_folders
      touch "$prefix/.setupkit-ready"
    fi
    # A persistent server keeps start-up cheap for the many short test programs, and
    # wineboot starts the prefix's services here, detached: otherwise the first test
    # program would start them with its own output pipes, which they then hold open.
    "$server" -p 9>&- </dev/null >/dev/null 2>&1 || true
    "$wine" wineboot 9>&- </dev/null >/dev/null 2>&1 || true
    own_shell_folders
    ;;
  stop)
    [ -d "$prefix" ] || exit 0
    "$server" -k </dev/null >/dev/null 2>&1 || true
    # Wait for the server to be gone, so that a following init cannot attach to a
    # server that is shutting down.
    timeout 60 "$server" -w </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 init|stop PREFIX" >&2
    exit 2
    ;;
esac
