#!/usr/bin/env bash
# What the small-variant detector's extras add to a tumour/normal run, on a set of
# bench/make-tn-dataset.sh: the area-information file (--area_info) and contamination downsampling
# (--tumor_contamination_frac 0.1), each beside the plain run, at -t 1 and -t THREADS, timed with
# hyperfine. Prints the mean wall time of each run and its ratio to the plain run (target: at most
# 1.10).
# ALGO=Duoweft (the default) times the tumour/normal region pipeline that these extras share;
# ALGO=Vantor times the integrated caller's detector (with --disable_detector sv).
#
# usage: bench/vantor_extras.sh [TNDIR] [THREADS] [INTERVAL]
#   TNDIR from bench/make-tn-dataset.sh (made there when missing); THREADS defaults to 8;
#   INTERVAL (for --interval) keeps the runs short, the whole genome when empty.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-tn}
threads=${2:-8}
interval=${3:-}
algo=${ALGO:-Duoweft}
[ -f "$data/T20.bam" ] || "$here/bench/make-tn-dataset.sh" "$data"
for t in hyperfine; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }; done
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-extras.XXXXXX")
trap 'rm -rf "$work"' EXIT

extra=()
[ "$algo" = Vantor ] && extra+=(--disable_detector sv)
base() { # base THREADS: the plain command line, up to the algo's options
  printf '%s -t %s -r %s %s -i %s -i %s --algo %s --tumor_sample TUMOR --normal_sample NORMAL %s' \
    "$driver" "$1" "$data/ref.fa" "${interval:+--interval $interval}" "$data/T20.bam" "$data/N.bam" "$algo" "${extra[*]}"
}
printf "%-8s %-4s %-24s %9s %7s\n" algo t run mean_s ratio
for t in 1 "$threads"; do
  b=$(base "$t")
  hyperfine --runs 3 --warmup 1 --style none --export-json "$work/t$t.json" \
    -n plain "$b $work/plain.vcf.gz" \
    -n area_info "$b --area_info $work/a.tsv $work/area.vcf.gz" \
    -n tumor_contamination_frac "$b --tumor_contamination_frac 0.1 $work/cont.vcf.gz" >/dev/null
  /usr/bin/python3 - "$work/t$t.json" "$algo" "$t" <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
for name, mean in runs.items():
    print("%-8s %-4s %-24s %9.2f %7.3f" % (sys.argv[2], sys.argv[3], name, mean, mean / runs["plain"]))
PY
done
