#!/usr/bin/env bash
# Duoweft on the tumour/normal sets of bench/make-tn-dataset.sh (T10, T20, T50 against N) beside
# Duoweft2 and freebayes (--pooled-continuous --min-alternate-fraction 0.03, one run per contig with
# xargs -P, keeping the records with no ALT read in the normal): wall time and peak memory at -t 1
# and -t N, precision, recall and F1 of the PASS records against each set's somatic truth (all
# records for the other two, which have no FILTER), and the time ratios to freebayes.
#
# usage: bench/duoweft.sh [TNDIR] [THREADS]
#   TNDIR from bench/make-tn-dataset.sh (made there when missing); THREADS defaults to 8.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-tn}
threads=${2:-8}
[ -f "$data/T20.bam" ] || "$here/bench/make-tn-dataset.sh" "$data"
for t in bcftools tabix freebayes bc; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }; done
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
work=$(mktemp -d "${TMPDIR:-/tmp}/duoweft-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ref=$data/ref.fa
cut -f1 "$ref.fai" > "$work/contigs"

# timed NAME CMD...: "wall peakKB" into $work/NAME.time.
timed() { local n=$1; shift; /usr/bin/time -f "%e %M" -o "$work/$n.time" "$@" > "$work/$n.log" 2>&1; }
# f1 CALLS TRUTH: "precision recall F1" of the split, normalised PASS (or unfiltered) calls.
f1() {
  bcftools view -f PASS,. "$1" | bcftools norm -f "$ref" -m -any -Oz -o "$1.n.vcf.gz" 2>/dev/null && tabix -f "$1.n.vcf.gz"
  local calls truth hit
  calls=$(bcftools view -H "$1.n.vcf.gz" | wc -l)
  truth=$(bcftools view -H "$2" | wc -l)
  hit=$(bcftools isec -n=2 -w1 "$1.n.vcf.gz" "$2" | grep -vc '^#' || true)
  awk -v c="$calls" -v t="$truth" -v h="$hit" 'BEGIN {p = c ? h / c : 0; r = t ? h / t : 0;
    printf "%.3f %.3f %.3f\n", p, r, p + r ? 2 * p * r / (p + r) : 0}'
}
fb() { # fb TUMOUR THREADS OUT: freebayes by contig, records without ALT reads in the normal
  xargs -P "$2" -I{} sh -c 'freebayes -f "$0" -r "{}" --pooled-continuous --min-alternate-fraction 0.03 "$1" "$2" > "$3.{}.vcf"' \
    "$ref" "$1" "$data/N.bam" "$3" < "$work/contigs"
  { grep '^#' "$3.$(head -1 "$work/contigs").vcf"; cat "$3".*.vcf | grep -v '^#'; } |
    bcftools view -i "FORMAT/AO[$(bcftools query -l "$3.$(head -1 "$work/contigs").vcf" | grep -nx NORMAL | cut -d: -f1 | awk '{print $1 - 1}'):0]=0" |
    bcftools sort -Oz -o "$3" 2>/dev/null
}
export -f fb; export ref data work

name() { case $1 in dw) echo Duoweft;; d2) echo Duoweft2;; *) echo freebayes;; esac; }
printf "%-5s %-10s %-4s %8s %8s %9s %7s %7s\n" set caller t wall_s peak_MB precision recall F1
for set in T10 T20 T50; do
  truth=$work/$set.truth.vcf.gz
  bcftools norm -f "$ref" -m -any -Oz -o "$truth" "$data/truth-$set.vcf.gz" 2>/dev/null && tabix -f "$truth"
  for t in 1 "$threads"; do
    for algo in Duoweft Duoweft2; do
      c=$([ $algo = Duoweft ] && echo dw || echo d2)
      timed "$set-$c-$t" "$driver" -t "$t" -r "$ref" -i "$data/$set.bam" -i "$data/N.bam" --algo $algo \
        --tumor_sample TUMOR --normal_sample NORMAL "$work/$set-$c-$t.vcf.gz"
    done
    timed "$set-fb-$t" bash -c "fb '$data/$set.bam' $t '$work/$set-fb-$t.vcf.gz'"
    for c in dw d2 fb; do
      read -r wall mem < "$work/$set-$c-$t.time"
      read -r p r f < <(f1 "$work/$set-$c-$t.vcf.gz" "$truth")
      printf "%-5s %-10s %-4s %8s %8d %9s %7s %7s\n" "$set" "$(name $c)" "$t" "$wall" $((mem / 1024)) "$p" "$r" "$f"
    done
    echo "  $set -t $t time ratio Duoweft/freebayes: $(echo "scale=2; $(cut -d' ' -f1 "$work/$set-dw-$t.time") / $(cut -d' ' -f1 "$work/$set-fb-$t.time")" | bc)"
  done
done
