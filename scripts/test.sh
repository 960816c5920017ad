#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite: once optimised, once under
# AddressSanitizer + UndefinedBehaviorSanitizer. Fails on the first failing flavour.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
jobs=${MORVATEL_JOBS:-$(nproc)}
# The realistic data set of the tests that need one (made once, low coverage).
export MORVATEL_DATASET=${MORVATEL_DATASET:-$here/build/test-dataset}
[ -f "$MORVATEL_DATASET/truth.vcf.gz" ] || "$here/../shared/bench/make-dataset.sh" "$MORVATEL_DATASET" --coverage 2 >&2
for flavour in release asan; do
  echo "=== $flavour ===" >&2
  "$here/scripts/build.sh" "$flavour"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  (cd "$here/build/$flavour" && ctest --output-on-failure -j "$jobs" --timeout 900)
done

# The concurrency tests once more under ThreadSanitizer: only the binaries that hold them.
echo "=== tsan (concurrency) ===" >&2
tsan_bins=(base_tests)
compgen -G "$here/tests/driver/*.cpp" > /dev/null && tsan_bins+=(driver_tests)
tsan_bins+=(readdata_tests)  # the parallel BAM writers
"$here/scripts/build.sh" tsan "${tsan_bins[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for t in "${tsan_bins[@]}"; do
  "$here/build/tsan/tests/$t" --gtest_brief=1 \
    --gtest_filter='ThreadCoop*:Shard*:Walker*:Merger*:WorkList*:Timers*:ScopedTimer*:ErrFmt.BuffersArePerThread:Logger.LinesOfThreadsStayWhole:AsyncWriteHelper*:BamWriterPart.Async*:ParallelBamWriter.Joined*:BgzfReadAhead*:-*DeathTest*'
done
