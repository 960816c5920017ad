#!/usr/bin/env bash
# The tumour/normal region pipeline (_TnRegions, both scans) on the T20/N pair of
# bench/make-tn-dataset.sh beside freebayes on the same pair (one freebayes per contig, xargs -P):
# wall time and peak memory at -t 1 and -t 8, the CPU shares of the "pairhmm" and "assemble_region"
# timers, the speed-up from 1 to 8 threads, the ratio to freebayes, and the recall of the somatic
# truth by expected allele fraction.
#
# usage: bench/tn_regions.sh [TNDIR] [THREADS]
#   TNDIR from bench/make-tn-dataset.sh (made there when missing); THREADS defaults to 8.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-tn}
threads=${2:-8}
[ -f "$data/T20.bam" ] || "$here/bench/make-tn-dataset.sh" "$data"
for t in bcftools tabix freebayes python3; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }; done
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
work=$(mktemp -d "${TMPDIR:-/tmp}/tn-regions-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ref=$data/ref.fa
bcftools norm -f "$ref" -m -any -Oz -o "$work/truth.vcf.gz" "$data/truth-T20.vcf.gz" 2>/dev/null
tabix -f "$work/truth.vcf.gz"

# run NAME CMD...: wall seconds and peak KB into $work/NAME.time, output to $work/NAME.log.
run() { local n=$1; shift; /usr/bin/time -f "%e %M" -o "$work/$n.time" "$@" > "$work/$n.log" 2>&1; }
share() { # share LOG TIMER: the timer's CPU seconds (user + sys) over the run's; its real time
          # would count every pool thread's wait at more than one thread
  awk -v t="$2" 'function cpu(  i, c) {for (i = 2; i < NF; i++) if ($(i+1) == "user" || $(i+1) == "sys") c += $i; return c}
                 $1 == t":" || $1 == "\""t"\":" {s = cpu()}
                 $1 == "overall:" {o = cpu()}
                 END {printf "%.1f%%", (o > 0 ? 100 * s / o : 0)}' "$1"
}
recall() { # recall CALLS: found/total per expected allele fraction
  bcftools norm -f "$ref" -m -any -Oz -o "$1.n.vcf.gz" "$1" 2>/dev/null && tabix -f "$1.n.vcf.gz"
  eaf() { awk '!/^#/{match($8,/EAF=[0-9.e-]+/); print substr($8,RSTART+4,RLENGTH-4)+0}'; }
  join <(bcftools view -H "$work/truth.vcf.gz" | eaf | sort | uniq -c | awk '{print $2, $1}') \
       <(bcftools isec -n=2 -w2 "$1.n.vcf.gz" "$work/truth.vcf.gz" | eaf | sort | uniq -c | awk '{print $2, $1}') |
    awk '{printf "AF %s: %d/%d (%.1f%%)  ", $1, $3, $2, 100 * $3 / $2} END {print ""}'
}

printf "%-10s %-4s %10s %10s %9s %9s  %s\n" scan t wall_s peak_MB pairhmm assemble recall
for scan in duoweft2 duoweft; do
  for t in 1 "$threads"; do
    n=$scan-t$t
    run "$n" "$driver" -t "$t" -r "$ref" -i "$data/T20.bam" -i "$data/N.bam" --algo _TnRegions \
      --tumor_sample TUMOR --normal_sample NORMAL --scan "$scan" "$work/$n.vcf.gz"
    read -r wall mem < "$work/$n.time"
    printf "%-10s %-4s %10s %10d %9s %9s  %s\n" "$scan" "$t" "$wall" $((mem / 1024)) "$(share "$work/$n.log" pairhmm)" \
      "$(share "$work/$n.log" assemble_region)" "$(recall "$work/$n.vcf.gz")"
  done
done
cut -f1 "$ref.fai" > "$work/contigs"
fb() { # fb THREADS
  xargs -P "$1" -I{} sh -c 'freebayes -f "$0" -r "{}" "$1" "$2" > "$3/fb.{}.vcf"' "$ref" "$data/T20.bam" \
    "$data/N.bam" "$work" < "$work/contigs"
}
export -f fb; export ref data work
for t in 1 "$threads"; do
  /usr/bin/time -f "%e %M" -o "$work/fb-t$t.time" bash -c "fb $t"
  read -r wall mem < "$work/fb-t$t.time"
  printf "%-10s %-4s %10s %10d\n" freebayes "$t" "$wall" $((mem / 1024))
done
for scan in duoweft2 duoweft; do
  a=$(cut -d' ' -f1 "$work/$scan-t1.time") b=$(cut -d' ' -f1 "$work/$scan-t$threads.time")
  f1=$(cut -d' ' -f1 "$work/fb-t1.time") f8=$(cut -d' ' -f1 "$work/fb-t$threads.time")
  awk -v s="$scan" -v a="$a" -v b="$b" -v f1="$f1" -v f8="$f8" -v t="$threads" \
    'BEGIN {printf "%s: speed-up 1->%d threads %.2fx; freebayes/ours %.2fx at 1, %.2fx at %d\n", s, t, a / b, f1 / a, f8 / b, t}'
done
