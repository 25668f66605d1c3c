#!/usr/bin/env bash
# wine-prefix.sh init|stop PREFIX
#   init: create the 64-bit Wine prefix once (under a lock) and start its server detached.
#   stop: end the prefix's server and every Wine process in it.
# Wine's helper processes inherit the standard streams and open descriptors of whoever
# starts the server, so everything is started with /dev/null streams and without the
# lock's descriptor; otherwise ctest would wait for the server to exit.
set -eu
action=${1:?init or stop}
prefix=${2:?prefix folder}
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64

case "$action" in
  init)
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/.setupkit-ready" ]; then
      rm -rf "$prefix"
      "$server" -p 9>&- </dev/null >/dev/null 2>&1 || true
      "$wine" wineboot -i 9>&- </dev/null >/dev/null 2>&1
      touch "$prefix/.setupkit-ready"
    fi
    # A persistent server keeps start-up cheap for the many short test programs.
    "$server" -p 9>&- </dev/null >/dev/null 2>&1 || true
    # Boot the session's helper processes (services, device drivers) here, detached from
    # every caller's streams: started by the first test program of a new server they
    # would inherit its output pipe and keep ctest waiting for them to the time-out.
    "$wine" wineboot 9>&- </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    [ -d "$prefix" ] || exit 0
    "$server" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 init|stop PREFIX" >&2
    exit 2
    ;;
esac
