#!/usr/bin/env bash
# What the small-variant detector's extras add to a tumour/normal run, on a set of
# bench/make-tn-dataset.sh (T20 with N): the area-information file (--area_info), the per-sample
# region entropy (--ann_entropy) and contamination downsampling (--tumor_contamination_frac 0.1),
# each beside the plain run, at -t 1 and -t THREADS. The runs of one thread count are taken in turn
# (bench/interleave.py), so the machine's drift falls on all of them alike. Prints the median wall
# time of each run and its ratio to the plain run (target: at most 1.10).
#
# The six annotators (AD, QSS, the strand counts with FOXOG, the per-sample rank sums, the read
# position statistics, the repeat annotator) have no switch: their cost is the driver's "annotate"
# timer of the plain run, as a share of the engines' time (wall x threads). Beside it, what an
# independent tool takes for AD at the same sites: bcftools mpileup -a AD over the plain run's call
# sites, both samples.
#
# ALGO=Vantor (the default) times the integrated caller's detector (with --disable_detector sv);
# ALGO=Duoweft the Duoweft caller, which shares the region pipeline and these extras.
# CPUS pins every run (taskset -c CPUS, e.g. 2-7); RUNS rounds (default 3).
#
# usage: bench/vantor_extras.sh [TNDIR] [THREADS] [INTERVAL]
#   TNDIR from bench/make-tn-dataset.sh (made there when missing); THREADS defaults to 8;
#   INTERVAL (for --interval) keeps the runs short, the whole genome when empty.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-tn}
threads=${2:-8}
interval=${3:-}
algo=${ALGO:-Vantor}
runs=${RUNS:-3}
[ -f "$data/T20.bam" ] || "$here/bench/make-tn-dataset.sh" "$data"
for t in bcftools python3; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }; done
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-extras.XXXXXX")
trap 'rm -rf "$work"' EXIT
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

extra=()
[ "$algo" = Vantor ] && extra+=(--disable_detector sv)
base() { # base THREADS: the plain command line, up to the algo's options
  printf '%s %s -t %s -r %s %s -i %s -i %s --algo %s --tumor_sample TUMOR --normal_sample NORMAL %s' \
    "${pin[*]}" "$driver" "$1" "$data/ref.fa" "${interval:+--interval $interval}" "$data/T20.bam" "$data/N.bam" \
    "$algo" "${extra[*]}"
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-8s %-4s %-26s %9s %9s %7s\n" algo t run median_s min_s ratio
names=(plain area_info ann_entropy tumor_contamination_frac)
for t in 1 "$threads"; do
  b=$(base "$t")
  cmds=("$b $work/plain.vcf.gz"
        "$b --area_info $work/a.tsv $work/area.vcf.gz"
        "$b --ann_entropy $work/ent.vcf.gz"
        "$b --tumor_contamination_frac 0.1 $work/cont.vcf.gz")
  [ "$algo" = Vantor ] || cmds[2]="${cmds[0]}"  # Duoweft has no --ann_entropy
  /usr/bin/python3 "$here/bench/interleave.py" "$runs" "${cmds[@]}" > "$work/t$t.txt"
  paste <(printf '%s\n' "${names[@]}") "$work/t$t.txt" |
    awk -v a="$algo" -v t="$t" -F'\t' 'NR == 1 {p = $2} {printf "%-8s %-4s %-26s %9.2f %9.2f %7.3f\n", a, t, $1, $2, $3, $2 / p}'
  # The annotators' share: their timer against the engines' time of one more plain run.
  start=$(date +%s.%N)
  $b "$work/plain.vcf.gz" 2> "$work/timers$t.txt" >/dev/null
  wall=$(echo "$(date +%s.%N) - $start" | bc)
  awk -v a="$algo" -v t="$t" -v w="$wall" '$1 == "annotate:" {
      for (i = 1; i < NF; ++i) if ($(i + 1) == "real") r = $i
      printf "%-8s %-4s %-26s %9.2f %9s %7.3f  (annotate timer, share of wall x threads %.1f s)\n", a, t, "six_annotators", r, "-", r / (w * t), w * t }' \
    "$work/timers$t.txt"
done
# AD by an independent tool over the call sites of the last plain run.
bcftools query -f '%CHROM\t%POS\n' "$work/plain.vcf.gz" > "$work/sites.txt"
n=$(wc -l < "$work/sites.txt")
start=$(date +%s.%N)
${pin[@]+"${pin[@]}"} bcftools mpileup -a AD -f "$data/ref.fa" -R "$work/sites.txt" "$data/T20.bam" "$data/N.bam" -Ou \
  -o "$work/ad.bcf" 2>/dev/null
echo "bcftools mpileup -a AD over $n call sites: $(echo "$(date +%s.%N) - $start" | bc) s"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
