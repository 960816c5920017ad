#!/usr/bin/env bash
# Vantor's small-variant detector (--disable_detector sv) on one tumour/normal set of
# bench/make-tn-dataset.sh (T20 against N by default) beside freebayes (--pooled-continuous
# --min-alternate-fraction 0.03, keeping the records with no ALT read in the normal) and
# bcftools mpileup | bcftools call -mv (keeping the records whose normal genotype is 0/0), both run
# one contig per process with xargs -P: wall time and peak memory at -t 1 and -t N; precision,
# recall and F1 of the PASS records (all records for the peers, which have no FILTER) against the
# set's somatic truth; recall per expected allele fraction of Vantor (PASS) and freebayes; Vantor's "pairhmm" and
# "assemble_region" timers; and the time ratios to freebayes.
#
# usage: bench/vantor.sh [TNDIR] [THREADS] [SET]
#   TNDIR from bench/make-tn-dataset.sh (made there when missing); THREADS defaults to 8; SET to T20.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-tn}
threads=${2:-8}
set=${3:-T20}
[ -f "$data/$set.bam" ] || "$here/bench/make-tn-dataset.sh" "$data"
for t in bcftools tabix freebayes; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }; done
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ref=$data/ref.fa
cut -f1 "$ref.fai" > "$work/contigs"

# timed NAME CMD...: "wall peakKB" into $work/NAME.time, standard output and error into NAME.log.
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
# by_contig TOOL TUMOUR THREADS OUT: the peer run one contig per process, joined and kept somatic.
by_contig() {
  local tool=$1 tumour=$2 p=$3 out=$4
  if [ "$tool" = fb ]; then
    xargs -P "$p" -I{} sh -c 'freebayes -f "$0" -r "{}" --pooled-continuous --min-alternate-fraction 0.03 "$1" "$2" > "$3.{}.vcf"' \
      "$ref" "$tumour" "$data/N.bam" "$out" < "$work/contigs"
  else
    xargs -P "$p" -I{} sh -c 'bcftools mpileup -Ou -a AD -r "{}" -f "$0" "$1" "$2" 2>/dev/null | bcftools call -mv > "$3.{}.vcf"' \
      "$ref" "$tumour" "$data/N.bam" "$out" < "$work/contigs"
  fi
  local first normal
  first="$out.$(head -1 "$work/contigs").vcf"
  normal=$(bcftools query -l "$first" | grep -nx NORMAL | cut -d: -f1 | awk '{print $1 - 1}')
  local keep="FORMAT/AO[$normal:0]=0"
  [ "$tool" = fb ] || keep="GT[$normal]=\"RR\""
  { grep '^#' "$first"; cat "$out".*.vcf | grep -v '^#'; } | bcftools view -i "$keep" | bcftools sort -Oz -o "$out" 2>/dev/null
}
export -f by_contig; export ref data work

truth=$work/$set.truth.vcf.gz
bcftools norm -f "$ref" -m -any -Oz -o "$truth" "$data/truth-$set.vcf.gz" 2>/dev/null && tabix -f "$truth"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-5s %-16s %-4s %8s %8s %9s %7s %7s\n" set caller t wall_s peak_MB precision recall F1
for t in 1 "$threads"; do
  timed "vt-$t" "$driver" -t "$t" -r "$ref" -i "$data/$set.bam" -i "$data/N.bam" --algo Vantor \
    --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv "$work/vt-$t.vcf.gz"
  timed "fb-$t" bash -c "by_contig fb '$data/$set.bam' $t '$work/fb-$t.vcf.gz'"
  timed "bc-$t" bash -c "by_contig bc '$data/$set.bam' $t '$work/bc-$t.vcf.gz'"
  for c in vt fb bc; do
    read -r wall mem < "$work/$c-$t.time"
    read -r p r f < <(f1 "$work/$c-$t.vcf.gz" "$truth")
    case $c in vt) n=Vantor;; fb) n=freebayes;; *) n="bcftools call";; esac
    printf "%-5s %-16s %-4s %8s %8d %9s %7s %7s\n" "$set" "$n" "$t" "$wall" $((mem / 1024)) "$p" "$r" "$f"
  done
  grep -E "^(pairhmm|assemble_region):" "$work/vt-$t.log" | sed "s/^/  Vantor -t $t /"
  # Recall per expected allele fraction (INFO EAF of the truth): Vantor's PASS records and the
  # somatic records of freebayes.
  for c in vt fb; do
    [ $c = vt ] && n=Vantor || n=freebayes
    bcftools isec -n=2 -w2 "$work/$c-$t.vcf.gz.n.vcf.gz" "$truth" | bcftools query -f '%INFO/EAF\n' | sort | uniq -c > "$work/hit"
    bcftools query -f '%INFO/EAF\n' "$truth" | sort | uniq -c |
      awk 'NR == FNR {h[$2] = $1; next} {printf "  %s -t %s recall at EAF %s: %d of %d (%.3f)\n", n, t, $2, h[$2], $1, h[$2] / $1}' \
        n="$n" t="$t" "$work/hit" -
  done
  awk -v a="$(cut -d' ' -f1 "$work/vt-$t.time")" -v b="$(cut -d' ' -f1 "$work/fb-$t.time")" \
    'BEGIN {printf "  %s -t %s time ratio Vantor/freebayes: %.2f\n", "'"$set"'", "'"$t"'", a / b}'
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
