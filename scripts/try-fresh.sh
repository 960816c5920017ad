#!/usr/bin/env bash
# Tries the README's two commands as a new user would: a fresh clone of this checkout's HEAD in a
# temporary folder, with the shared/ folder beside it, then scripts/quickstart.sh and
# scripts/test.sh, pinned to the first N cores (default 2, as on the smallest CI machine) and
# without ccache (a new machine has none). Prints both times; keeps the clone when a step fails.
#   scripts/try-fresh.sh [--cores N] [--keep] [--ccache]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cores=2 keep=0 ccache=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --ccache) ccache=1; shift ;;
    *) echo "usage: $0 [--cores N] [--keep] [--ccache]" >&2; exit 2 ;;
  esac
done
[ -d "$here/../shared" ] || { echo "try-fresh.sh: $here/../shared is missing" >&2; exit 1; }
[ "$cores" -ge 1 ] && [ "$cores" -le "$(nproc)" ] || { echo "try-fresh.sh: --cores must be 1..$(nproc)" >&2; exit 2; }

top=$(mktemp -d "${TMPDIR:-/tmp}/morvatel-fresh.XXXXXX")
cleanup() { if [ $keep = 0 ]; then rm -rf "$top"; else echo "kept: $top" >&2; fi; }
trap cleanup EXIT
git clone -q --no-hardlinks "$here" "$top/main"
cp -r "$here/../shared" "$top/shared"
chmod -R a-w "$top/shared"

export MORVATEL_JOBS=$cores
[ $ccache = 1 ] || export CCACHE_DISABLE=1
unset MORVATEL_DATASET
pin=(taskset -c "0-$((cores - 1))")
log="$top/log"
mkdir -p "$log"
step() {
  local name=$1; shift
  local start=$SECONDS status=0
  (cd "$top/main" && "${pin[@]}" "$@") >"$log/$name.out" 2>&1 || status=$?
  printf '%-12s %6d s  status %d  (%s)\n' "$name" $((SECONDS - start)) $status "$log/$name.out"
  if [ $status != 0 ]; then
    keep=1
    tail -30 "$log/$name.out" >&2
  fi
  return $status
}
echo "fresh clone of $(git -C "$here" rev-parse --short HEAD) in $top, $cores cores, ccache $([ $ccache = 1 ] && echo on || echo off)"
step quickstart ./scripts/quickstart.sh
step test ./scripts/test.sh
sed -n '/^=== time/,$p' "$log/test.out"
