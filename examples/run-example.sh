#!/usr/bin/env bash
# Runs the example job with the given driver binary.
#
# Reading references and alignments is not wired into the driver yet, so the example is a
# non-traversal run: two instances of the engine's tracing algo opened and closed in parallel on
# a pool of two worker threads, with a private run directory under a temporary directory. The
# run header, the job information and the phase timers go to standard error; each trace file
# lists the calls the driver made on its algo.
set -euo pipefail
driver=${1:?usage: run-example.sh <driver>}
work=$(mktemp -d "${TMPDIR:-/tmp}/morvatel-example.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$driver" --version
"$driver" -t 2 --temp_dir "$work" \
    --algo _ShardTrace "$work/first.trace" \
    --algo _ShardTrace "$work/second.trace"

for f in "$work"/first.trace "$work"/second.trace; do
    echo "== $(basename "$f")"
    cat "$f"
done
# The run directory job<pid> must have been removed at the end of the run.
if [ -n "$(find "$work" -maxdepth 1 -name 'job*' -print -quit)" ]; then
    echo "run directory left behind in $work" >&2
    exit 1
fi
echo "example run finished"
