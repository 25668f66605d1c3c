# Sourced by the bench scripts: strict mode, the repository as the working folder, the
# machine set up, and helpers to build and to run a Wine prefix for a bench.
# PAYLOAD_MIB (default 170) sizes the payload of the package and install benches; another
# size works in a folder of its own, so that no package made of one payload meets another.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
payload_mib=${PAYLOAD_MIB:-170}
bench_dir=build/bench
[ "$payload_mib" = 170 ] || bench_dir="build/bench-${payload_mib}mib"
mkdir -p "$bench_dir"

source scripts/quiet.sh

# build PRESET TARGET...: configures the preset and builds the targets, quietly unless
# they fail.
build() {
  local preset=$1
  shift
  quiet cmake --preset "$preset"
  quiet cmake --build --preset "$preset" --target "$@" -j2
}

# start_prefix NAME: starts the Wine prefix $bench_dir/NAME (made once) and stops it when
# the script ends; its absolute path is in $prefix.
start_prefix() {
  prefix="$PWD/$bench_dir/$1"
  scripts/wine-prefix.sh init "$prefix"
  trap 'scripts/wine-prefix.sh stop "$prefix"' EXIT
}
