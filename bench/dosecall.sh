#!/usr/bin/env bash
# Dosecall on the copy-number set of tests/data/cnv/make-cnv-set.sh (made there when missing):
#   - het-site counting (tumour and matched normal BAMs, every target position) at -t 1 and
#     -t THREADS against `bcftools mpileup -a AD -R t.bed` over the same targets and BAMs (same
#     MAPQ and base-quality floors, no BAQ);
#   - the modelling alone (the "done" phase: SNP segmentation, joint segments, MCMC fits, merging,
#     tables) on synthetic --tumor_het inputs of 20,000 and 100,000 sites (bench/dosecall_het.py:
#     planted minor fractions 0.5, 0.1 and 1/3; 60 reads a site, and depths mixed over 20..120,
#     which leaves far fewer sites sharing their counts), no BAM, at -t 1 and -t THREADS: the done
#     phase's wall time as the driver reports it, the SNP segmentation's share of it, peak memory,
#     and the CPU time (steadier than the wall time on a shared machine); the tables must be the
#     same bytes at both thread counts;
#   - the whole Dosecall run (het counting and modelling) against `cnvkit batch` (panel of the six
#     normals) then `cnvkit call --vcf` with the normal-and-tumour het VCF of `bcftools mpileup |
#     bcftools call` for allele fractions, at -t 1 and -t THREADS; our side alone, and with the
#     CNV panel and the tumour's CNV calling it reads (cnvkit batch does both of its own);
#   - wall time and peak memory of each (/usr/bin/time -v), and our time over theirs.
# The machine may be shared: the load average is printed before each section, the figures are rough.
#
# usage: bench/dosecall.sh [CNVDIR] [THREADS] [all|done]   (done: the modelling section alone)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-cnv}
threads=${2:-8}
sections=${3:-all}
case $sections in all|done) ;; *) echo "sections must be all or done" >&2; exit 2;; esac
[ -f "$data/tumour.bam.bai" ] || "$here/tests/data/cnv/make-cnv-set.sh" "$data" --threads "$threads"
[ "$sections" = done ] || for tool in bcftools cnvkit; do command -v $tool >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }; done
work=$(mktemp -d "${TMPDIR:-/tmp}/dosecall-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$data/ref.fa

# measure LABEL command...: prints "LABEL wall_s peak_MB cpu_s" and keeps the wall time in $wall.
measure() {
  local label=$1; shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; exit 1; }
  wall=$(awk -F': ' '/Elapsed/ { n = split($2, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; print s }' "$work/time.txt")
  local mem; mem=$(awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")
  local cpu; cpu=$(awk -F': ' '/(User|System) time/ { s += $2 } END { printf "%.1f", s }' "$work/time.txt")
  printf "%-56s %8.2f s %7s MB %8s s CPU\n" "$label" "$wall" "$mem" "$cpu"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "  ours / theirs: %.2f\n", a / b }'; }

load() { echo "   (load average $(cut -d' ' -f1-3 /proc/loadavg))"; }

# The CNV inputs Dosecall reads: panel of the six normals, the tumour's calls.
ins=(); for i in 1 2 3 4 5 6; do ins+=(-i "$data/n$i.bam"); done
cnvPanel=("$driver" -t "$threads" -r "$ref" "${ins[@]}" --algo CNV --target "$data/t.bed" --create_pon "$work/pon.h5")
cnvCall=("$driver" -t "$threads" -r "$ref" -i "$data/tumour.bam" --algo CNV --pon "$work/pon.h5" "$work/cnv.seg")
"${cnvPanel[@]}" >/dev/null 2>&1
"${cnvCall[@]}" >/dev/null 2>&1
common=(--interval "$data/t.bed" --algo Dosecall --tumor_sample tumour --normal_sample normal
        --tan_normal "$work/cnv.seg.tn.tsv" --cnv "$work/cnv.seg")

if [ "$sections" = all ]; then
  echo "== het-site counting, tumour and normal, $(wc -l < "$data/t.bed") targets"; load
  for t in 1 "$threads"; do
    measure "driver Dosecall -t $t" "$driver" -t "$t" -r "$ref" -i "$data/tumour.bam" -i "$data/normal.bam" \
      "${common[@]}" "$work/dose$t"; ours=$wall
    measure "bcftools mpileup -a AD -R t.bed --threads $t" bcftools mpileup -a AD -R "$data/t.bed" -f "$ref" -B -q 30 -Q 20 \
      -d 100000 --threads "$t" -Ou -o "$work/bcf$t.bcf" "$data/tumour.bam" "$data/normal.bam"
    ratio "$ours" "$wall"
  done
  cmp -s "$work/dose1_normal.het" "$work/dose${threads}_normal.het" && cmp -s "$work/dose1_tumor.het" "$work/dose${threads}_tumor.het" &&
    echo "same het files at -t 1 and -t $threads ($(($(wc -l < "$work/dose1_normal.het") - 1)) sites)" || echo "HET FILES DIFFER by threads"

fi

echo "== modelling (done phase) of synthetic tumour het files (no BAM), -t 1 and -t $threads"
for n in 20000 100000; do
  for depth in fixed mixed; do
    python3 "$here/bench/dosecall_het.py" "$ref.fai" "$n" "$work/het$n$depth.txt" "$depth"
    for t in 1 "$threads"; do
      load
      measure "driver Dosecall --tumor_het, $n sites, $depth depth, -t $t" "$driver" -t "$t" -r "$ref" "${common[@]}" \
        --tumor_het "$work/het$n$depth.txt" "$work/seg$n$depth.t$t"
      # Elapsed seconds of close at its progress lines: the segmentation runs between these two.
      awk '/per-site allele fractions estimated/ { a = $(NF-1) } /SNP segmentation done/ { b = $(NF-1); n = $(NF-3) }
           /tables written/ { t = $(NF-3) }
           /^done:/ { gsub(/\(/, "", a); gsub(/\(/, "", b);
                      printf "  done phase %s s: SNP segmentation %.1f s (%s segments), %s segments written\n", $(NF-1), b - a, n, t }' \
        "$work/out.txt"
    done
    for e in seg af.param cr.param; do
      cmp -s "$work/seg$n$depth.t1.$e" "$work/seg$n$depth.t$threads.$e" || echo "  TABLES DIFFER by threads: .$e"
    done
  done
done
[ "$sections" = done ] && exit 0

echo "== whole run against cnvkit batch + call --vcf"
for t in 1 "$threads"; do
  load
  measure "driver Dosecall -t $t (whole run)" "$driver" -t "$t" -r "$ref" -i "$data/tumour.bam" -i "$data/normal.bam" \
    "${common[@]}" "$work/whole$t"; ours=$wall
  cat > "$work/chain.sh" <<SH
set -euo pipefail
"$driver" -t $t -r "$ref" ${ins[*]} --algo CNV --target "$data/t.bed" --create_pon "$work/chain$t.pon.h5" >/dev/null
"$driver" -t $t -r "$ref" -i "$data/tumour.bam" --algo CNV --pon "$work/chain$t.pon.h5" "$work/chain$t.cnv.seg" >/dev/null
"$driver" -t $t -r "$ref" -i "$data/tumour.bam" -i "$data/normal.bam" --interval "$data/t.bed" --algo Dosecall \
  --tumor_sample tumour --normal_sample normal --tan_normal "$work/chain$t.cnv.seg.tn.tsv" --cnv "$work/chain$t.cnv.seg" \
  "$work/chain$t" >/dev/null 2>&1
SH
  measure "driver CNV panel + CNV call + Dosecall -t $t" bash "$work/chain.sh"; chain=$wall
  # batch writes tumour.call.cns itself; the call with allele fractions gets its own name.
  cat > "$work/cnvkit.sh" <<SH
set -euo pipefail
cnvkit batch "$data/tumour.bam" --normal $(printf '%s ' "$data"/n[1-6].bam) --targets "$data/t.bed" \
  --fasta "$ref" --output-reference "$work/ck$t/ref.cnn" --output-dir "$work/ck$t" -p $t
bcftools mpileup -a AD -R "$data/t.bed" -f "$ref" -q 30 -Q 20 --threads $t -Ou "$data/tumour.bam" "$data/normal.bam" |
  bcftools call -mv --threads $t -Oz -o "$work/ck$t/het.vcf.gz"
cnvkit call "$work/ck$t/tumour.cns" --vcf "$work/ck$t/het.vcf.gz" --sample-id tumour --normal-id normal \
  -o "$work/ck$t/tumour.baf.call.cns"
SH
  mkdir -p "$work/ck$t"
  measure "cnvkit batch + call --vcf, -p $t" bash "$work/cnvkit.sh"
  [ -s "$work/ck$t/tumour.baf.call.cns" ] || { echo "cnvkit call wrote no table" >&2; exit 1; }
  echo "  Dosecall alone:"; ratio "$ours" "$wall"
  echo "  CNV panel + CNV call + Dosecall:"; ratio "$chain" "$wall"
done
