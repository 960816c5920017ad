#!/usr/bin/env bash
# Weftcall's assembler choice on one data set: the read-threading assembler (mode 1, the
# default), the feature-graph assembler alone (2) and after the local one (3), the multi-k-mer
# assembler (8, and 9 = 8 with the switch by depth), and the switch by depth (mode 1 with
# --resample_depth, 20 unless given). Per mode also the time per active region of the assembly
# timers of the -t 1 run. For every mode: whole-run
# wall time at -t 1 and -t 8, whether the two outputs carry the same records byte for byte,
# whether `bcftools norm -c e` accepts every REF, and SNP / indel precision, recall and F1 against
# the data set's truth (both normalised with bcftools norm -m -any, matched with bcftools isec),
# beside bcftools mpileup | call -mv on the same stretch.
#
# usage: bench/weftcall_assemble_modes.sh DATASET_DIR [bases] [resample_depth]
#   DATASET_DIR from ../shared/bench/make-dataset.sh (ref.fa, *.bam, truth.vcf.gz); bases (default
#   300000) limits the run to the first contigs of the reference adding up to at least that many
#   bases, so a run stays small.
set -euo pipefail
ds=${1:?usage: weftcall_assemble_modes.sh DATASET_DIR [bases] [resample_depth]}
bases=${2:-300000}
rdepth=${3:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
driver=${MORVATEL_DRIVER:-$here/build/release/bin/driver}
for tool in bcftools tabix; do command -v $tool >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }; done
work=$(mktemp -d "${TMPDIR:-/tmp}/weft-modes.XXXXXX"); trap 'rm -rf "$work"' EXIT
ref=$ds/ref.fa
bam=$(ls "$ds"/*.bam | head -1)

awk -v want="$bases" 'BEGIN{OFS="\t"} s < want {print $1, 0, $2; s += $2}' "$ref.fai" > "$work/region.bed"
echo "stretch: $(wc -l < "$work/region.bed") contigs, $(awk '{s+=$3} END{print s}' "$work/region.bed") bases of $ds"

. "$here/bench/lib/score.sh"
bcftools view -R "$work/region.bed" "$ds/truth.vcf.gz" -Oz -o "$work/truth_raw.vcf.gz" 2>/dev/null
tabix -f -p vcf "$work/truth_raw.vcf.gz"
score_truth "$work/truth_raw.vcf.gz"

f1() {  # name calls.vcf.gz -> one line per variant type
  score_calls "$1" "$2" '  %-22s %-6s TP %5d FP %5d FN %5d  precision %.4f recall %.4f F1 %.4f\n'
}

run_mode() {  # name options...
  local name=$1; shift
  local t0 t1 t8
  t0=$(date +%s.%N)
  "$driver" -t 1 -r "$ref" -i "$bam" --interval "$work/region.bed" --algo Weftcall "$@" "$work/$name.t1.vcf.gz" \
    2>"$work/$name.t1.err"
  t1=$(date +%s.%N)
  "$driver" -t 8 -r "$ref" -i "$bam" --interval "$work/region.bed" --algo Weftcall "$@" "$work/$name.t8.vcf.gz" \
    2>"$work/$name.t8.err"
  t8=$(date +%s.%N)
  local same=no normed
  cmp -s <(bcftools view -H "$work/$name.t1.vcf.gz") <(bcftools view -H "$work/$name.t8.vcf.gz") && same=yes
  normed=$(bcftools norm -c e -f "$ref" "$work/$name.t1.vcf.gz" -o /dev/null 2>&1 | grep -v '^Lines' || true)
  printf "%-22s records %6d  -t1 %7.1fs  -t8 %7.1fs  same bytes at -t 1 and -t 8: %s  bcftools norm -c e: %s\n" \
    "$name" "$(bcftools view -H "$work/$name.t1.vcf.gz" | wc -l)" "$(echo "$t1 - $t0" | bc)" "$(echo "$t8 - $t1" | bc)" \
    "$same" "${normed:-clean}"
  f1 "$name" "$work/$name.t1.vcf.gz"
  local regions per="" timer secs
  regions=$(grep -E '^calc_region:' "$work/$name.t1.err" | awk '{print $2}' || true); regions=${regions:-0}
  for timer in assemble_region '"assemble"' '"findHaplotype"' '"assemble_computecigar"' fg_assemble; do
    secs=$(grep -F "$timer:" "$work/$name.t1.err" | head -1 | awk '{print $8}' || true)
    [ -n "$secs" ] && [ "$regions" -gt 0 ] && per="$per $timer $(echo "$secs * 1000 / $regions" | bc -l | cut -c1-6) ms"
  done
  echo "  $regions regions, per region:${per:- (no assembly timers)}"
}

run_mode mode1 --assemble_mode 1
run_mode mode2 --assemble_mode 2
run_mode mode3 --assemble_mode 3
run_mode mode8 --assemble_mode 8
run_mode mode9 --assemble_mode 9 --resample_depth "$rdepth"
run_mode "mode1-depth$rdepth" --assemble_mode 1 --resample_depth "$rdepth"

t0=$(date +%s.%N)
bcftools mpileup -f "$ref" -R "$work/region.bed" "$bam" 2>/dev/null | bcftools call -mv -Oz -o "$work/bcftools.vcf.gz" 2>/dev/null
printf "%-22s records %6d  %7.1fs (one thread)\n" bcftools "$(bcftools view -H "$work/bcftools.vcf.gz" | wc -l)" \
  "$(echo "$(date +%s.%N) - $t0" | bc)"
f1 bcftools "$work/bcftools.vcf.gz"
