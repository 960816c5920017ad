#!/usr/bin/env bash
# scripts/build.sh <release|debug|asan|tsan> [ninja targets...]
# Configures (once) and builds one flavour under build/<flavour>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}; shift || true
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  # The sanitizer builds optimise a little (-O1) and keep line tables only (-g1): reports still name
  # file and line, and the suite runs about twice as fast as at -O0 with full debug information.
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
                 -DMORVATEL_SANITIZE=address,undefined) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DMORVATEL_SANITIZE=thread) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
dir="$here/build/$flavour"
# The test binaries share precompiled headers; ccache caches such compiles only with these.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# Configured once; MORVATEL_CMAKE_ARGS (e.g. -DMORVATEL_TESTS=OFF) configure again when given, so
# that a build dir the quick start made without tests gets them back for the test command.
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" ${MORVATEL_CMAKE_ARGS:-}
elif [ -n "${MORVATEL_CMAKE_ARGS:-}" ]; then
  cmake -S "$here" -B "$dir" ${MORVATEL_CMAKE_ARGS} >/dev/null
fi
cmake --build "$dir" -j "${MORVATEL_JOBS:-$(nproc)}" ${1:+--target "$@"}
