#!/usr/bin/env bash
# Installs every Debian package the project needs. Quiet and quick when all are present.
# What running 32-bit programs under Wine needs depends on the machine: i686-setup.sh
# finds the route and installs it.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64 xvfb xdotool
  googletest lzma-dev
  python3-pefile python3-pytest python3-pytest-xdist
  osslsigncode xz-utils 7zip time liblnk-utils dpkg-dev locales
  icoutils lintian
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# Wine takes its ANSI code page and the user's UI language from the locale: the
# double-byte code page tests run under ja_JP.UTF-8 (code page 932), the language tests
# under German of two regions and Japanese.
needed_locales=()
for name in ja_JP de_DE de_AT; do
  locale -a 2>/dev/null | grep -qx "$name.utf8" || needed_locales+=("$name")
done
if [ ${#needed_locales[@]} -ne 0 ]; then
  echo "setup: generating the locales ${needed_locales[*]} (UTF-8)"
  for name in "${needed_locales[@]}"; do
    sed -i "s/^# *\($name.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -qx "$name.UTF-8 UTF-8" /etc/locale.gen || echo "$name.UTF-8 UTF-8" >>/etc/locale.gen
  done
  locale-gen >/dev/null
fi
bash "$(dirname "${BASH_SOURCE[0]}")/i686-setup.sh"
