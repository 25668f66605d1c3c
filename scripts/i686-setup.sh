#!/usr/bin/env bash
# Finds out how this machine can run 32-bit Windows programs under Wine, installs what
# that needs, and writes the answer to build/i686-route for scripts/wine.sh, the tests
# and the demo. Called by setup.sh; quiet and quick when everything is in place.
#
# Routes, first that works:
#   native    the kernel runs 32-bit ELF programs: Debian's wine32:i386, pinned to wine64.
#   wow64     the CPU runs 32-bit code but the kernel refuses 32-bit ELF programs: wine64's
#             WoW64 mode with the i386 PE DLLs of libwine:i386, taken from the package
#             without installing it; an installed 32-bit loader is hidden per process tree.
#   emulated  the kernel offers no 32-bit code segment at all (some virtual machines):
#             wine32:i386 with its ELF loader run by qemu-i386 through binfmt_misc.
#             qemu-i386 before 8.0 scans its page table on every mmap and needs about a
#             minute for each Wine start, so a static qemu-i386 from bookworm-backports is
#             unpacked instead (seconds).
#   none      nothing above is possible; the file says why and the tests say so.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
out=build/i686-route
tools=/opt/setupkit
mkdir -p build

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

write_route() { # route reason [dllpath]
  printf 'route=%s\nreason=%s\ndllpath=%s\n' "$1" "$2" "${3:-}" >"$out.tmp"
  mv "$out.tmp" "$out"
}

wine_version=$(dpkg-query -W -f='${Version}' wine64)

# A hand-made 32-bit ELF program: exit(42) through int 0x80, 96 bytes.
elf32_runs() {
  local probe=$work/elf32
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$probe"
  printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' >>"$probe"
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00' >>"$probe"
  printf '\x00\x00\x00\x00' >>"$probe"
  printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' >>"$probe"
  printf '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' >>"$probe"
  printf '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >>"$probe"
  chmod +x "$probe"
  local rc=0
  "$probe" 2>/dev/null || rc=$?
  [ "$rc" -eq 42 ]
}

# Whether the CPU, as the kernel sets it up, runs 32-bit code: a far return into the
# user 32-bit code segment that lands on int3 (SIGTRAP) instead of faulting (SIGSEGV).
code32_runs() {
  cat >"$work/code32.c" <<'EOF'
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
static void on_signal(int sig) { _exit(sig == SIGTRAP ? 0 : 1); }
int main(void) {
  signal(SIGTRAP, on_signal);
  signal(SIGSEGV, on_signal);
  signal(SIGBUS, on_signal);
  unsigned char *page = mmap(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (page == MAP_FAILED) return 2;
  page[0] = 0xcc;
  unsigned long target = (unsigned long)page;
  __asm__ volatile("pushq $0x23; pushq %0; lretq" ::"r"(target));
  return 3;
}
EOF
  gcc -O0 -o "$work/code32" "$work/code32.c" && "$work/code32"
}

enable_i386() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    apt-get update -qq
  fi
}

installed() { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | grep -q "install ok installed $2\$"; }

install_wine32() {
  if installed wine32:i386 "$wine_version" && installed libwine:i386 "$wine_version"; then
    return 0
  fi
  echo "setup: installing wine32:i386 $wine_version"
  enable_i386
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends \
    "wine32:i386=$wine_version" "libwine:i386=$wine_version" >/dev/null 2>&1 || {
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends \
      "wine32:i386=$wine_version" "libwine:i386=$wine_version" >/dev/null
  }
}

# The i386 PE DLLs of libwine:i386, unpacked from the package into $tools.
unpack_libwine_i386() {
  local dir=$tools/libwine-i386-$wine_version
  if [ ! -f "$dir/.complete" ]; then
    echo "setup: unpacking the i386 DLLs of libwine:i386 $wine_version" >&2
    enable_i386
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$work" && apt-get -o APT::Sandbox::User=root download -qq "libwine:i386=$wine_version") &&
      dpkg-deb -x "$work"/libwine_*_i386.deb "$dir" || return 1
    touch "$dir/.complete"
  fi
  echo "$dir/usr/lib/i386-linux-gnu/wine"
}

# A static qemu-i386 (8.0 or later) from bookworm-backports, unpacked into $tools without
# changing the machine's package sources.
qemu_i386() {
  local qemu=$tools/qemu/qemu-i386
  if [ ! -x "$qemu" ]; then
    echo "setup: unpacking qemu-i386 from bookworm-backports" >&2
    local apt_dir=$work/apt
    mkdir -p "$apt_dir/lists/partial"
    echo 'deb http://deb.debian.org/debian bookworm-backports main' >"$apt_dir/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=-
      -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root)
    apt-get "${opts[@]}" update -qq &&
      (cd "$work" && apt-get "${opts[@]}" download -qq qemu-user/bookworm-backports) &&
      mkdir -p "$work/qemu" "$tools/qemu" &&
      dpkg-deb -x "$work"/qemu-user_*.deb "$work/qemu" &&
      cp "$work/qemu/usr/bin/qemu-i386" "$qemu.tmp" &&
      mv "$qemu.tmp" "$qemu" || return 1
  fi
  echo "$qemu"
}

# Registers qemu-i386 for 32-bit ELF programs; F opens the emulator now, so that it is
# found inside any mount namespace. Lasts until the machine restarts.
register_qemu() {
  local qemu=$1 entry=/proc/sys/fs/binfmt_misc/setupkit-i386
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [ -e "$entry" ] && grep -qx "interpreter $qemu" "$entry"; then
    return 0
  fi
  [ -e "$entry" ] && echo -1 >"$entry"
  printf ':setupkit-i386:M::%s:%s:%s:F' \
    '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00' \
    '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
    "$qemu" >/proc/sys/fs/binfmt_misc/register
}

if [ -n "${SETUPKIT_I686_ROUTE:-}" ]; then
  route=$SETUPKIT_I686_ROUTE # for trying a route by hand
elif code32_runs; then
  if elf32_runs; then route=native; else route=wow64; fi
else
  route=emulated
fi

case "$route" in
  native)
    install_wine32
    write_route native "the kernel runs 32-bit programs: wine32 $wine_version"
    ;;
  wow64)
    if [ -x /usr/lib/wine/wine ] && [ "$(id -u)" -ne 0 ]; then
      write_route none "wine32 is installed but the kernel refuses it; hiding it for WoW64 needs root"
      exit 0
    fi
    if ! dllpath=$(unpack_libwine_i386); then
      write_route none "the i386 DLLs of libwine:i386 $wine_version could not be fetched"
      exit 0
    fi
    write_route wow64 "the kernel refuses 32-bit ELF programs: wine64 WoW64 mode" "$dllpath"
    ;;
  emulated)
    if [ "$(id -u)" -ne 0 ]; then
      write_route none "this kernel runs no 32-bit code, and registering qemu-i386 for it needs root"
      exit 0
    fi
    install_wine32
    if ! qemu=$(qemu_i386); then
      write_route none "this kernel runs no 32-bit code, and qemu-i386 could not be fetched"
      exit 0
    fi
    if ! register_qemu "$qemu" || ! elf32_runs; then
      write_route none "this kernel runs no 32-bit code, and qemu-i386 could not be registered for it"
      exit 0
    fi
    write_route emulated "this kernel runs no 32-bit code: wine32 $wine_version under $("$qemu" --version | head -n 1)"
    ;;
  none)
    write_route none "SETUPKIT_I686_ROUTE=none"
    ;;
  *)
    write_route none "unknown route $route"
    ;;
esac
