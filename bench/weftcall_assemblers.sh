#!/usr/bin/env bash
# Weftcall's assemblers side by side on one data set: for each --assemble_mode, the whole-run wall
# time at each thread count as a ratio to mode 1 (read threading) and to bcftools (mpileup | call
# -mv, split by contig, same thread count), the time per active region of its assembly timers, and
# SNP / indel F1 against the truth set (bench/weftcall_accuracy.sh's scoring, done here on the same
# outputs). Modes the driver refuses are reported and skipped.
# Numbers mean something only on an otherwise idle machine.
# usage: bench/weftcall_assemblers.sh DATASET_DIR [interval] [threads...]
#   MODES="1 8 9 2 3" (default "1 8 9"); interval "" means the whole genome.
set -euo pipefail
ds=${1:?usage: weftcall_assemblers.sh DATASET_DIR [interval] [threads...]}; shift
interval=${1:-}; shift || true
threads=("$@"); [ ${#threads[@]} -gt 0 ] || threads=(1 8)
read -r -a modes <<< "${MODES:-1 8 9}"
here=$(cd "$(dirname "$0")/.." && pwd)
driver=${MORVATEL_DRIVER:-$here/build/release/bin/driver}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
ref=$ds/ref.fa
bam=$(ls "$ds"/*.bam | head -1)
region=(); [ -n "$interval" ] && region=(--interval "$interval")

# bcftools runs per contig (or on the interval's pieces), as many at once as threads.
if [ -n "$interval" ]; then echo "$interval" | tr ',' '\n' > "$work/contigs"; else cut -f1 "$ref.fai" > "$work/contigs"; fi
seconds() { /usr/bin/time -f "%e" -o "$work/t" "$@" >/dev/null 2>"$work/err"; cat "$work/t"; }

# Truth restricted like the calls, split by type.
bcftools norm -f "$ref" -m -any "$ds/truth.vcf.gz" 2>/dev/null | bcftools view ${interval:+-t "$interval"} -Oz -o "$work/truth.vcf.gz"
tabix -f -p vcf "$work/truth.vcf.gz"
for t in snps indels; do
  bcftools view -v $t "$work/truth.vcf.gz" -Oz -o "$work/truth_$t.vcf.gz" && tabix -f -p vcf "$work/truth_$t.vcf.gz"
done
f1() {  # calls.vcf.gz -> "snpF1 indelF1"
  local d=$work/f1; rm -rf "$d"; mkdir -p "$d"
  bcftools norm -f "$ref" -m -any "$1" 2>/dev/null | bcftools view -e 'ALT="*"' -Oz -o "$d/c.vcf.gz"; tabix -f -p vcf "$d/c.vcf.gz"
  local out=""
  for t in snps indels; do
    bcftools view -v $t "$d/c.vcf.gz" -Oz -o "$d/c_$t.vcf.gz" && tabix -f -p vcf "$d/c_$t.vcf.gz"
    bcftools isec -c none -p "$d/i_$t" "$d/c_$t.vcf.gz" "$work/truth_$t.vcf.gz" >/dev/null 2>&1
    local fp fn tp
    fp=$(grep -vc '^#' "$d/i_$t/0000.vcf" || true); fn=$(grep -vc '^#' "$d/i_$t/0001.vcf" || true)
    tp=$(grep -vc '^#' "$d/i_$t/0002.vcf" || true)
    out="$out $(awk -v tp="$tp" -v fp="$fp" -v fn="$fn" 'BEGIN { p = tp+fp ? tp/(tp+fp) : 0; r = tp+fn ? tp/(tp+fn) : 0; printf "%.4f", p+r ? 2*p*r/(p+r) : 0 }')"
  done
  echo "$out"
}

for t in "${threads[@]}"; do
  bs=$(seconds sh -c "xargs -P $t -I{} sh -c \"bcftools mpileup -f '$ref' -r '{}' '$bam' 2>/dev/null | bcftools call -mv -Oz -o '$work/b_{}.vcf.gz'\" < '$work/contigs'")
  base=""
  for m in "${modes[@]}"; do
    if ! ws=$(seconds "$driver" -t "$t" -r "$ref" -i "$bam" "${region[@]}" --algo Weftcall --assemble_mode "$m" "$work/w$m.vcf.gz"); then
      echo "threads $t mode $m: refused: $(tail -1 "$work/err")"; continue
    fi
    cp "$work/err" "$work/w${m}_${t}.err"
    [ -n "$base" ] || base=$ws
    regions=$(grep -E '^calc_region:' "$work/err" | awk '{print $2}'); regions=${regions:-0}
    per=""
    for timer in assemble_region '"assemble"' '"findHaplotype"' '"assemble_computecigar"' fg_assemble; do
      s=$(grep -F "$timer:" "$work/err" | head -1 | awk '{print $8}')
      [ -n "$s" ] && [ "$regions" -gt 0 ] && per="$per $timer $(echo "$s * 1000 / $regions" | bc -l | cut -c1-6)ms"
    done
    read -r snp indel < <(f1 "$work/w$m.vcf.gz")
    echo "threads $t mode $m: ${ws}s (x$(echo "$ws / $base" | bc -l | cut -c1-5) of mode ${modes[0]}, x$(echo "$ws / $bs" | bc -l | cut -c1-5) of bcftools ${bs}s) SNP F1 $snp indel F1 $indel; $regions regions, per region:$per"
  done
done
