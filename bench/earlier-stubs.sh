#!/usr/bin/env bash
# Earlier stubs against today's packages: builds the stubs of the given git revisions
# (x64, and i686 where this machine runs 32-bit code and the revision is named with a
# trailing :32), packs products with today's tool in the fixed layout and with --best
# (which cuts a smaller product into fewer chunks with larger dictionaries and one-byte
# chunks left over), makes an installer around each stub with today's tool, unpacks it
# with -u and compares the unpacked trees with their sources. Prints one line per stub and
# product; exits 1 when any tree differs or any unpack fails.
# Usage: bench/earlier-stubs.sh [REV[:32]...]
#        (default: the first engine, the first with pieces, with checksums, with windows,
#        with the chunk scheduler, the last before creating entries from their opened
#        folder, and the working tree's own)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
revs=("$@")
[ ${#revs[@]} -gt 0 ] || revs=(d9a3082:32 580f8b1 995cf10 4535995:32 f6a3e37 148edb8 HEAD:32)
route=$(sed -n 's/^route=//p' build/i686-route 2>/dev/null || true)
build native-release setupkit
tool=$PWD/build/native-release/src/tools/setupkit/setupkit
work=$PWD/build/earlier-stubs
mkdir -p "$work"

# stub_of REV PRESET: that revision's stub, built once in a worktree of its own.
stub_of() {
  local rev tree
  rev=$(git rev-parse --short "$1^{commit}")
  tree=$work/tree-$rev
  [ -d "$tree" ] || git worktree add -q --detach "$tree" "$rev"
  [ -e "$tree/build/i686-route" ] || { mkdir -p "$tree/build"; cp build/i686-route "$tree/build/"; }
  (cd "$tree" && quiet cmake --preset "$2" && quiet cmake --build --preset "$2" --target setupstub -j2)
  find "$tree/build/$2" -name setupstub.exe -print -quit
}

# A product of regular files from this system's libraries and documents, up to MIB
# mebibytes: libraries for the long matches of programs, text for the many small files.
product() {
  local dir=$work/product-$1 limit=$(($1 * 1024 * 1024))
  [ -d "$dir" ] && return
  mkdir -p "$dir.part"
  /usr/bin/python3 - "$dir.part" "$limit" <<'EOF'
import os, shutil, sys
out, limit = sys.argv[1], int(sys.argv[2])
total, seen = 0, set()
for root in ("/usr/lib/x86_64-linux-gnu", "/usr/share/doc"):
    for here, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(here, name)
            rel = os.path.relpath(path, "/usr")
            if (os.path.islink(path) or not os.path.isfile(path) or not rel.isascii()
                    or rel.lower() in seen or len(rel) > 150):
                continue
            size = os.path.getsize(path)
            if total + size > limit:
                continue
            seen.add(rel.lower())
            os.makedirs(os.path.join(out, os.path.dirname(rel)), exist_ok=True)
            shutil.copyfile(path, os.path.join(out, rel))
            total += size
print(total)
EOF
  mv "$dir.part" "$dir"
}

# Three products: the fixed layout on a small one; --best on one chunk with a dictionary
# above 16 MiB, and on two chunks of 32 MiB dictionaries and three one-byte chunks.
product 4
product 40
product 80
# The installer-side slot holds one small file, so that every stub finds both sections.
mkdir -p "$work/side"
echo "[setup]" >"$work/side/module_config.ini"
[ -f "$work/side.pkg" ] || "$tool" pack -q "$work/side" -o "$work/side.pkg"
for made in "4 default" "40 best" "80 best"; do
  read -r mib layout <<<"$made"
  pkg=$work/p$mib-$layout.pkg
  [ -f "$pkg" ] || "$tool" pack -q "$work/product-$mib" -o "$pkg" $([ "$layout" = best ] && echo --best)
done
# Each package's chunks as today's reader sees them: inspect of an installer around today's
# stub (it reports the installer side's missing setup program, which -u does not need).
build win64 setupstub
today=$(find build/win64 -name setupstub.exe -print -quit)
for pkg in "$work"/p*.pkg; do
  "$tool" make -q --stub "$today" --init "$work/side.pkg" --packet "$pkg" -o "$work/listing.exe"
  json=$("$tool" inspect --json "$work/listing.exe" 2>/dev/null || true)
  /usr/bin/python3 - "$(basename "$pkg")" "$json" <<'EOF'
import json, sys
chunks = json.loads(sys.argv[2])["slots"][1]["package"]["chunks"]
sizes = []
for c in chunks:
    dictionary = int.from_bytes(bytes.fromhex(c["props"])[1:], "little")
    sizes.append(f"{c['unpackedSize']} B/{dictionary >> 20} MiB")
print(sys.argv[1] + ":", ", ".join(sizes))
EOF
done
rm -f "$work/listing.exe"

start_prefix wineprefix-earlier
export WINEPREFIX=$prefix WINEDEBUG=-all
failed=0
winpath() { echo "Z:${1//\//\\}"; }
for asked in "${revs[@]}"; do
  rev=${asked%:32}
  presets=(win64)
  # A trailing :32 asks for the i686 stub too.
  if [ "$asked" != "$rev" ]; then
    case "${route:-none}" in none) echo "$rev i686: no 32-bit route here" ;; *) presets+=(win32) ;; esac
  fi
  for preset in "${presets[@]}"; do
    stub=$(stub_of "$rev" "$preset")
    [ -n "$stub" ] || { echo "$rev $preset: no stub was built"; failed=1; continue; }
    for pkg in "$work"/p*.pkg; do
      name=$(basename "$pkg" .pkg)
      exe=$work/$name-$(git rev-parse --short "$rev")-$preset.exe
      out=$work/out
      rm -rf "$out"
      "$tool" make -q --stub "$stub" --init "$work/side.pkg" --packet "$pkg" -o "$exe"
      rc=0
      timeout 900 scripts/wine.sh "$exe" -u "-out:$(winpath "$out")" </dev/null >/dev/null 2>&1 || rc=$?
      src=$work/product-${name#p}
      src=${src%-*}
      if [ $rc = 0 ] && diff -r -q "$src" "$out/cv3_data" >/dev/null 2>&1 &&
        diff -r -q "$work/side" "$out/install_data" >/dev/null 2>&1; then
        verdict=same
      else
        verdict="DIFFERENT (exit $rc)"
        failed=1
      fi
      echo "$rev $preset $name: $verdict"
      rm -rf "$out" "$exe"
    done
  done
done
exit $failed
