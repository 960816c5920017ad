#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite: once optimised, once under
# AddressSanitizer + UndefinedBehaviorSanitizer. Fails on the first failing flavour.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=${MORVATEL_JOBS:-$(nproc)}
for flavour in release asan; do
  echo "=== $flavour ===" >&2
  "$here/scripts/build.sh" "$flavour"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  (cd "$here/build/$flavour" && ctest --output-on-failure -j "$jobs" --timeout 900)
done
