#!/usr/bin/env bash
# scripts/build.sh <release|debug|asan|tsan> [ninja targets...]
# Configures (once) and builds one flavour under build/<flavour>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}; shift || true
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DMORVATEL_SANITIZE=address,undefined) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVATEL_SANITIZE=thread) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
dir="$here/build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja "${args[@]}" ${MORVATEL_CMAKE_ARGS:-}
fi
cmake --build "$dir" -j "${MORVATEL_JOBS:-$(nproc)}" ${1:+--target "$@"}
