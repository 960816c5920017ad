#!/usr/bin/env bash
# Installs the dependencies, makes the realistic data set, builds and runs the test suite: every
# test optimised; the unit tier (every test but those labelled `dataset`, which read the realistic
# data set) under AddressSanitizer + UndefinedBehaviorSanitizer; and the concurrency tests once more
# under ThreadSanitizer. Fails on the first failing flavour, and when a test was skipped that
# tests/allowed-skips.txt does not allow (ctest counts a skipped test as passed).
#   scripts/test.sh [--full]
# --full runs the data-set tier under AddressSanitizer + UndefinedBehaviorSanitizer too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
full=0
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=1; shift ;;
    *) echo "usage: $0 [--full]" >&2; exit 2 ;;
  esac
done
jobs=${MORVATEL_JOBS:-$(nproc)}

# Where the time went: one row per phase, printed at the end, also when a phase fails.
timings=()
phase_start=$SECONDS
phase_done() {
  timings+=("$(printf '%-26s %6d' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}
print_timings() {
  local status=$?
  [ -z "${oracle_cache:-}" ] || rm -rf "$oracle_cache"
  [ -z "${jsa_dir:-}" ] || rm -rf "$jsa_dir"
  echo "=== time (s), $jobs jobs on $(nproc) cores ===" >&2
  printf '%s\n' "${timings[@]}" >&2
  printf '%-26s %6d\n' "total" "$SECONDS" >&2
  return $status
}
trap print_timings EXIT

"$here/scripts/install-deps.sh"
phase_done "install packages"

# The realistic data set the real-data tests read (MORVATEL_DATASET): made once, and made again
# only when the options change. Low coverage keeps it small and quick to make.
if [ -z "${MORVATEL_DATASET:-}" ]; then
  make_dataset="$here/../shared/bench/make-dataset.sh"
  ds_options="--coverage 3 --seed 11"
  ds="$here/build/dataset"
  if [ "$(cat "$ds/options" 2>/dev/null)" != "$ds_options" ]; then
    if [ ! -x "$make_dataset" ]; then
      echo "test.sh: cannot make the data set: $make_dataset is missing (the shared/ folder belongs beside the repository)" >&2
      exit 1
    fi
    echo "=== data set ($ds_options) ===" >&2
    rm -rf "$ds" "$ds.new"
    # shellcheck disable=SC2086
    "$make_dataset" "$ds.new" $ds_options --threads "$jobs" >&2
    echo "$ds_options" > "$ds.new/options"
    mv "$ds.new" "$ds"
  fi
  export MORVATEL_DATASET=$ds
fi
phase_done "data set"

# The peer programs' results (Picard, bcftools, the pysam recounts) on the same inputs are the same
# in every flavour and for every test that repeats them: tests/support/peer_cache.h keeps them in
# one folder per run, shared by the flavours and removed at the end.
oracle_cache=
if [ -z "${MORVATEL_ORACLE_CACHE:-}" ]; then
  mkdir -p "$here/build"
  oracle_cache=$(mktemp -d "$here/build/oracle-cache.XXXXXX")
  export MORVATEL_ORACLE_CACHE=$oracle_cache
fi

# Most Picard runs of the tests last a few seconds, of which the JVM's start (loading and verifying
# Picard's classes) and its compiler and collector threads take the most CPU: PicardCommandLine
# (JAVA_OPTIONS) gets one class-data-sharing archive of Picard's classes, made here for this run,
# a single-threaded collector and the quick compiler only (less CPU also on the data-set runs).
if [ -z "${JAVA_OPTIONS+set}" ] && command -v PicardCommandLine >/dev/null; then
  java_opts="-XX:+UseSerialGC -XX:TieredStopAtLevel=1"
  mkdir -p "$here/build"
  jsa_dir=$(mktemp -d "$here/build/picard-cds.XXXXXX")
  if JAVA_OPTIONS="$java_opts -XX:ArchiveClassesAtExit=$jsa_dir/picard.jsa" PicardCommandLine ValidateSamFile \
       "I=$here/tests/data/bam/sample.bam" MODE=SUMMARY >/dev/null 2>&1 && [ -s "$jsa_dir/picard.jsa" ]; then
    java_opts="$java_opts -XX:SharedArchiveFile=$jsa_dir/picard.jsa"
  fi
  export JAVA_OPTIONS=$java_opts
fi

# Lists the tests of the last ctest run in build dir $1 that were skipped, with their reasons
# ("name<TAB>reason"): from the gtest reports of the tests registered by tools/ctest_groups.py
# (grouped, or labelled), and from ctest's full log for the others.
skipped_tests() {
  if [ -d "$1/tests/gtest-reports" ]; then
    "$python" "$here/tools/ctest_groups.py" --skipped "$1/tests/gtest-reports"
  fi
  [ -f "$1/Testing/Temporary/LastTest.log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/  # .*$/, "", name)
                               reason = ""; inreason = 0; next }
    /: Skipped$/ { inreason = 1; next }
    /^\[  SKIPPED \] / { inreason = 0; next }
    inreason { reason = reason (reason == "" ? "" : " ") $0; next }
    /^Skip regular expression found/ { print name "\t" reason }
  ' "$1/Testing/Temporary/LastTest.log"
}

# Prints the skipped tests of build dir $1 and fails when one of them is not allowed to skip:
# tests/allowed-skips.txt holds "name pattern : reason" lines, and both must match.
check_skips() {
  local name reason pattern allowed_reason ok bad=0
  local -a allow=()
  mapfile -t allow < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/tests/allowed-skips.txt")
  while IFS=$'\t' read -r name reason; do
    ok=0
    for line in "${allow[@]}"; do
      pattern=${line%% : *}
      allowed_reason=${line#* : }
      # shellcheck disable=SC2053
      if [[ $name == $pattern && $reason == *"$allowed_reason"* ]]; then ok=1; break; fi
    done
    if [ $ok = 1 ]; then
      echo "skipped (allowed): $name: $reason" >&2
    else
      echo "SKIPPED, NOT ALLOWED: $name: $reason" >&2
      bad=1
    fi
  done < <(skipped_tests "$1")
  return $bad
}

# Freed memory stays poisoned until 64 MiB more has been freed (the default holds 256 MiB): the tests'
# processes are small and short, so a use after free is caught as before, and the programs the
# unit tier starts spend about a tenth less time touching fresh pages.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The sanitizer flavour runs its quick tests a few dozen to a process, grouped by the costs the
# release run just measured (one process per test there): each start of an ASan+UBSan test program
# costs about half a CPU-second, which over the whole suite outweighed most of its tests.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
for flavour in release asan; do
  echo "=== $flavour ===" >&2
  groups=OFF
  [ "$flavour" = release ] || groups=ON
  MORVATEL_CMAKE_ARGS="-DMORVATEL_TESTS=ON -DMORVATEL_TEST_SET=all -DMORVATEL_TEST_GROUPS=$groups" \
    "$here/scripts/build.sh" "$flavour"
  phase_done "$flavour build"
  # ctest starts the tests it knows to be slow first, from the times of the build dir's last run;
  # a build dir that has none takes tests/test-costs.txt (the release run of a fresh clone) or the
  # release run's (its ASan run), so that the long data-set tests do not start last and leave all
  # but one core idle at the end.
  costs=Testing/Temporary/CTestCostData.txt
  if [ "$flavour" = release ] && [ ! -s "$here/build/release/$costs" ]; then
    mkdir -p "$(dirname "$here/build/release/$costs")"
    grep -v '^#' "$here/tests/test-costs.txt" > "$here/build/release/$costs"
  fi
  if [ "$flavour" != release ] && [ ! -s "$here/build/$flavour/$costs" ] && [ -s "$here/build/release/$costs" ]; then
    mkdir -p "$(dirname "$here/build/$flavour/$costs")"
    cp "$here/build/release/$costs" "$here/build/$flavour/$costs"
  fi
  # The data-set tier runs whole algos on the realistic data set: its code paths run in the unit
  # tier too (each algo has an end-to-end test on a small input there), so the sanitizer flavour
  # leaves it out unless --full asks for it.
  tier=()
  [ "$flavour" = release ] || [ $full = 1 ] || tier=(-LE dataset)
  status=0
  (cd "$here/build/$flavour" && MORVATEL_TEST_COSTS="$here/build/release/$costs" \
     ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 900 "${tier[@]}") || status=$?
  check_skips "$here/build/$flavour" || status=1
  phase_done "$flavour tests"
  [ $status = 0 ] || exit $status
done

# The concurrency tests once more under ThreadSanitizer: the tests labelled `concurrency` by the
# marker lines beside them (see tests/CMakeLists.txt), in one binary of only the files that hold them.
echo "=== tsan (concurrency) ===" >&2
MORVATEL_CMAKE_ARGS="-DMORVATEL_TESTS=ON -DMORVATEL_TEST_SET=concurrency" "$here/scripts/build.sh" tsan concurrency_tests
phase_done "tsan build"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
(cd "$here/build/tsan" && ctest -L concurrency --no-tests=error --output-on-failure -j "$jobs" --timeout 900) || status=$?
check_skips "$here/build/tsan" || status=1
phase_done "tsan tests"
exit $status
