#!/usr/bin/env bash
# Weftcall's wall time and peak memory at 1 and 8 threads on a data set, as ratios to bcftools
# (mpileup | call -mv) and freebayes, the peers split by contig and run with xargs -P at the same
# thread count; then the run's timers and the time per active region.
# Numbers mean something only on an otherwise idle machine.
# usage: bench/weftcall_speed.sh DATASET_DIR [threads...]   (default threads: 1 8)
set -euo pipefail
ds=${1:?usage: weftcall_speed.sh DATASET_DIR [threads...]}; shift
threads=("$@"); [ ${#threads[@]} -gt 0 ] || threads=(1 8)
here=$(cd "$(dirname "$0")/.." && pwd)
# The haplotype caller to measure (Orbisect runs on the same machinery).
algo=${CALLER_ALGO:-Weftcall}
driver=${MORVATEL_DRIVER:-$here/build/release/bin/driver}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
ref=$ds/ref.fa
bam=$(ls "$ds"/*.bam | head -1)
cut -f1 "$ref.fai" > "$work/contigs"

# "seconds kilobytes" of one command (peak memory of the largest process for the xargs peers).
measure() { /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>"$work/err"; cat "$work/t"; }

for t in "${threads[@]}"; do
  read -r ws wm < <(measure "$driver" -t "$t" -r "$ref" -i "$bam" --algo "$algo" "$work/w.vcf.gz")
  cp "$work/err" "$work/weft_$t.err"
  read -r bs bm < <(measure sh -c "xargs -P $t -I{} sh -c \"bcftools mpileup -f '$ref' -r '{}' '$bam' 2>/dev/null | bcftools call -mv -Oz -o '$work/b_{}.vcf.gz'\" < '$work/contigs'")
  line="threads $t: $algo ${ws}s ${wm}KB | bcftools ${bs}s ${bm}KB (time x$(echo "$ws / $bs" | bc -l | cut -c1-5))"
  if command -v freebayes >/dev/null; then
    read -r fs fm < <(measure sh -c "xargs -P $t -I{} sh -c \"freebayes -f '$ref' -r '{}' '$bam' > '$work/f_{}.vcf'\" < '$work/contigs'")
    line="$line | freebayes ${fs}s ${fm}KB (time x$(echo "$ws / $fs" | bc -l | cut -c1-5))"
  fi
  echo "$line"
done
last=${threads[${#threads[@]}-1]}
echo "timers of the $algo run at $last threads:"
grep -E '^[a-z_"]+.*calls' "$work/weft_$last.err" | sort -t: -k1,1
regions=$(grep -E '^calc_region:' "$work/weft_$last.err" | awk '{print $2}')
assemble=$(grep -E '^assemble_region:' "$work/weft_$last.err" | awk '{print $8}')
calc=$(grep -E '^calc_region:' "$work/weft_$last.err" | awk '{print $8}')
if [ -n "$regions" ] && [ "$regions" -gt 0 ]; then
  echo "active regions: $regions; per region: assembly $(echo "$assemble * 1000 / $regions" | bc -l | cut -c1-6) ms, genotyping $(echo "$calc * 1000 / $regions" | bc -l | cut -c1-6) ms (real time summed over threads)"
fi
