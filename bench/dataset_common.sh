# Sourced by the benchmarks that run the driver over the shared 30x data set. Expects `bench_name`
# and the script's arguments; sets here, data, work (removed at exit), driver, bam, ref and mean().
#   DATADIR (first argument) holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made
#   there when missing; /work/data/ds is used when it exists and no DATADIR is given).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
default=$here/build/bench-data
[ -f /work/data/ds/sample1.bam ] && default=/work/data/ds
data=${1:-$default}
[ -f "$data/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$data"
work=$(mktemp -d "${TMPDIR:-/tmp}/$bench_name-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
bam=$data/sample1.bam
ref=$data/ref.fa

# mean FILE.json INDEX: the mean time of the INDEXth command of a hyperfine JSON export.
mean() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$@"; }
