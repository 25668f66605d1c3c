#!/usr/bin/env bash
# wine.sh PROGRAM [ARGS...]: runs a Windows program, 64-bit or 32-bit, under wine64 the
# way build/i686-route says (scripts/i686-setup.sh). The caller sets WINEPREFIX. On the
# WoW64 route wine64 must not find the 32-bit loader, or it hands 32-bit programs to it:
# where wine32 is installed it is hidden in a mount namespace of this process tree only.
set -eu
route_file="${SETUPKIT_I686_ROUTE_FILE:-$(dirname "${BASH_SOURCE[0]}")/../build/i686-route}"
route=none dllpath=
if [ -f "$route_file" ]; then
  route=$(sed -n 's/^route=//p' "$route_file")
  dllpath=$(sed -n 's/^dllpath=//p' "$route_file")
fi
wine64=/usr/lib/wine/wine64
loader32=/usr/lib/wine/wine
if [ "$route" = wow64 ]; then
  export WINEDLLPATH="$dllpath${WINEDLLPATH:+:$WINEDLLPATH}"
  if [ -e "$loader32" ]; then
    exec unshare --mount --propagation private -- /bin/sh -c \
      'mount --bind /dev/null "$0" && exec "$@"' "$loader32" "$wine64" "$@"
  fi
fi
exec "$wine64" "$@"
