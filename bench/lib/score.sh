# Scoring of a call set against the data set's truth, shared by the accuracy benches (sourced).
# Both sets are normalised with bcftools norm -m -any (star alleles dropped) and matched allele by
# allele with bcftools isec. The sourcing script sets `ref` (the reference FASTA) and `work` (its
# scratch folder) and needs bcftools and tabix.

# score_norm IN OUT: IN split into one ALT per record and left-aligned against $ref, indexed.
score_norm() { bcftools norm -f "$ref" -m -any "$1" 2>/dev/null | bcftools view -e 'ALT="*"' -Oz -o "$2" && tabix -f -p vcf "$2"; }

# score_truth TRUTH: the normalised truth in $work/truth.vcf.gz, its SNPs and indels in
# $work/truth_snps.vcf.gz and $work/truth_indels.vcf.gz.
score_truth() {
  score_norm "$1" "$work/truth.vcf.gz"
  local t
  for t in snps indels; do
    bcftools view -v $t "$work/truth.vcf.gz" -Oz -o "$work/truth_$t.vcf.gz" && tabix -f -p vcf "$work/truth_$t.vcf.gz"
  done
}

# score_calls NAME CALLS [FORMAT]: one line per variant type (SNPs, then indels), printed with the
# printf FORMAT over name, type, TP, FP, FN, precision, recall, F1 and the genotype concordance of
# the matched sites (a format may leave out the last ones).
score_calls() {
  local name=$1 calls=$2 d=$work/score_$1
  local format=${3:-'%-10s %-6s TP %6d FP %6d FN %6d  precision %.4f recall %.4f F1 %.4f  GT-concordance %s\n'}
  mkdir -p "$d"; score_norm "$calls" "$d/c.vcf.gz"
  local t fp tp fn gc
  for t in snps indels; do
    bcftools view -v $t "$d/c.vcf.gz" -Oz -o "$d/c_$t.vcf.gz" && tabix -f -p vcf "$d/c_$t.vcf.gz"
    bcftools isec -c none -p "$d/i_$t" "$d/c_$t.vcf.gz" "$work/truth_$t.vcf.gz" >/dev/null 2>&1
    fp=$(grep -vc '^#' "$d/i_$t/0000.vcf" || true); fn=$(grep -vc '^#' "$d/i_$t/0001.vcf" || true)
    tp=$(grep -vc '^#' "$d/i_$t/0002.vcf" || true)
    # genotype concordance over the matched sites (0002 = calls, 0003 = truth, same order)
    bcftools query -f '[%GT]\n' "$d/i_$t/0002.vcf" | tr '|' '/' | sed 's#1/0#0/1#' > "$d/gt_calls"
    bcftools query -f '[%GT]\n' "$d/i_$t/0003.vcf" | tr '|' '/' | sed 's#1/0#0/1#' > "$d/gt_truth"
    gc=$(paste "$d/gt_calls" "$d/gt_truth" | awk '{n++; if ($1==$2) s++} END {printf "%.4f", n ? s/n : 0}')
    awk -v fmt="$format" -v n="$name" -v t=$t -v tp="$tp" -v fp="$fp" -v fn="$fn" -v gc="$gc" 'BEGIN {
      p = tp+fp ? tp/(tp+fp) : 0; r = tp+fn ? tp/(tp+fn) : 0; f = p+r ? 2*p*r/(p+r) : 0
      printf fmt, n, t, tp, fp, fn, p, r, f, gc }'
  done
}
