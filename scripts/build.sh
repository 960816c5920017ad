#!/usr/bin/env bash
# scripts/build.sh <release|debug|asan|tsan> [ninja targets...]
# Configures (once) and builds one flavour under build/<flavour>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}; shift || true
sanitizer_compilers=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  # The sanitizer builds optimise a little (-O1) and keep line tables only (-g1): reports still name
  # file and line, and the suite runs about twice as fast as at -O0 with full debug information.
  # They are compiled by clang, which compiles the instrumented code in about two thirds of GCC's
  # time; the shipped (release) build stays GCC.
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
                 -DMORVATEL_SANITIZE=address,undefined "${sanitizer_compilers[@]}") ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DMORVATEL_SANITIZE=thread
                 "${sanitizer_compilers[@]}") ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
dir="$here/build/$flavour"
# The test binaries share precompiled headers; ccache caches such compiles only with these.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# Configured once; MORVATEL_CMAKE_ARGS (e.g. -DMORVATEL_TESTS=OFF) configure again when given, so
# that a build dir the quick start made without tests gets them back for the test command.
# A build dir configured with another compiler (one made before the sanitizer flavours moved to
# clang) is made again: CMake cannot change the compiler of a configured dir.
want_cxx=
for a in "${args[@]}"; do case "$a" in -DCMAKE_CXX_COMPILER=*) want_cxx=${a#*=} ;; esac; done
if [ -f "$dir/CMakeCache.txt" ]; then
  have_cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  if [ -n "$want_cxx" ] && [ "$(basename "$have_cxx")" != "$want_cxx" ]; then
    echo "build.sh: $dir was configured for $have_cxx, configuring it again for $want_cxx" >&2
    rm -rf "$dir"
  fi
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" ${MORVATEL_CMAKE_ARGS:-}
elif [ -n "${MORVATEL_CMAKE_ARGS:-}" ]; then
  cmake -S "$here" -B "$dir" ${MORVATEL_CMAKE_ARGS} >/dev/null
fi
cmake --build "$dir" -j "${MORVATEL_JOBS:-$(nproc)}" ${1:+--target "$@"}
