#!/usr/bin/env bash
# Vantor with its structural-variant detector on a tumour/normal pair of the SV data set
# (bench/make-sv-dataset.sh, 30x by default): wall time and peak memory of the whole run at -t 1
# and -t THREADS, the close phase (the driver's "done" timer: the SV stages with the realignment
# through bwa and the final merge) and a solver run (the close phase on the joined files of the
# first run), beside `delly call` + `delly filter -f somatic` on the same BAMs; then the SV recall
# and precision of both against the planted set by SURVIVOR's eval (precision is 1 - its FDR;
# Vantor's passing SV records, delly's passing somatic calls). Prints the load averages before and
# after. Figures are rough on a shared machine.
#
# usage: bench/vantor_sv.sh [SVDATADIR] [THREADS]
#   SVDATADIR from bench/make-sv-dataset.sh (made there when missing); THREADS 8.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-sv-data}
threads=${2:-8}
[ -f "$data/CONTROL.bam.bai" ] || "$here/bench/make-sv-dataset.sh" "$data"
for t in delly SURVIVOR bcftools bwa /usr/bin/time; do
  command -v $t >/dev/null || { echo "missing tool: $t (deps/apt-packages.txt lists its package)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-sv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
aligner=$here/tests/data/sv/bwa_stdin.sh
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# The realignment's aligner reads a bwa index beside the reference.
mkdir "$work/ref"
cp "$data/ref.fa" "$data/ref.fa.fai" "$work/ref/"
bwa index "$work/ref/ref.fa" >/dev/null 2>&1
ref=$work/ref/ref.fa

timed() {  # label command... -> prints "label: S s, peak K KiB"
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  read -r s k <"$work/time"
  echo "$label: $s s, peak $k KiB"
}
done_phase() { awk '/^done:/ {printf "  close phase (done): %s s\n", $(NF-1)}' "$work/log"; }

vantor=(--algo Vantor --tumor_sample TUMOR --normal_sample NORMAL --sv_map_cmd "$aligner")
for t in 1 "$threads"; do
  timed "Vantor -t $t" "$driver" -t "$t" -r "$ref" -i "$data/TUMOR.bam" -i "$data/NORMAL.bam" "${vantor[@]}" \
    --keep_tmp_output --pre_output "$work/pre$t.vcf.gz" "$work/vantor$t.vcf.gz"
  done_phase
  # The first pass's files, kept for the solver run.
  grep -o "temporary file .*\.data_[^ ]*\.vcf\.gz kept" "$work/log" | sed 's/^temporary file //; s/ kept$//' >"$work/data$t"
  grep -o "temporary file .*\.mat_[^ ]*\.vcf\.gz kept" "$work/log" | sed 's/^temporary file //; s/ kept$//' >"$work/mate$t"
  printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' >"$work/samples.tsv"
  # delly runs one thread per sample at most (OMP_NUM_THREADS).
  OMP_NUM_THREADS=$t timed "delly call (OMP_NUM_THREADS=$t)" delly call -g "$data/ref.fa" -o "$work/delly$t.bcf" \
    "$data/TUMOR.bam" "$data/NORMAL.bam"
done
# The SV detector alone (the small-variant detector switched off), and with --syn_mode, whose SV
# stages also call deletions, duplications and inversions from soft clips (the default calls
# junctions only, reported as translocations and inversions).
timed "Vantor -t $threads --disable_detector snv_indel" "$driver" -t "$threads" -r "$ref" -i "$data/TUMOR.bam" \
  -i "$data/NORMAL.bam" "${vantor[@]}" --disable_detector snv_indel "$work/svonly.vcf.gz"
done_phase
timed "Vantor -t $threads --syn_mode" "$driver" -t "$threads" -r "$ref" -i "$data/TUMOR.bam" -i "$data/NORMAL.bam" \
  "${vantor[@]}" --syn_mode "$work/syn.vcf.gz"
done_phase
timed "delly filter -f somatic" delly filter -f somatic -o "$work/delly.som.bcf" -s "$work/samples.tsv" \
  "$work/delly$threads.bcf"
timed "Vantor --sv_solver -t $threads" "$driver" -t "$threads" -r "$ref" -i "$data/TUMOR.bam" -i "$data/NORMAL.bam" \
  "${vantor[@]}" --sv_solver --pre_output "$work/pre$threads.vcf.gz" --sv_data_tmp_output "$(cat "$work/data$threads")" \
  --sv_mate_tmp_output "$(cat "$work/mate$threads")" "$work/solved.vcf.gz"
done_phase
if cmp -s <(bcftools view -H "$work/vantor$threads.vcf.gz") <(bcftools view -H "$work/solved.vcf.gz"); then
  echo "solver run: same records as the normal run"
else echo "solver run: records DIFFER from the normal run"; fi

# SURVIVOR's eval reads the planted set as its simulation BED: chr, start, chr2, end, type.
grep -v '^#' "$data/sv_truth.vcf" | awk -F'\t' -v OFS='\t' '{
  match($8, /SVTYPE=[A-Z]+/); ty = substr($8, RSTART + 7, RLENGTH - 7)
  match($8, /CHR2=[^;]+/); c2 = substr($8, RSTART + 5, RLENGTH - 5)
  match($8, /END=[0-9]+/); e = substr($8, RSTART + 4, RLENGTH - 4)
  print $1, $2, c2, e, ty }' >"$work/truth.bed"
evaluate() {  # label vcf
  # "Overall: N TP/.. FN/.. FP/.. sensitivity FDR"; SURVIVOR may crash on exit after printing it.
  local line
  line=$(cd "$work" && SURVIVOR eval "$2" truth.bed 500 "$work/eval_$1" 2>&1 | grep '^ *Overall:' || true)
  echo "$line" | awk -v l="$1" '{printf "%-16s recall %.3f precision %.3f (%s)\n", l, $(NF-1), 1 - $NF, $0}'
}
bcftools view -f PASS -i 'INFO/SVTYPE!="."' "$work/vantor$threads.vcf.gz" >"$work/vantor_sv.vcf"
bcftools view -f PASS "$work/delly.som.bcf" >"$work/delly_som.vcf"
echo "SV calls: Vantor $(grep -vc '^#' "$work/vantor_sv.vcf"), delly somatic $(grep -vc '^#' "$work/delly_som.vcf")"
bcftools view -f PASS -i 'INFO/SVTYPE!="."' "$work/syn.vcf.gz" >"$work/syn_sv.vcf"
echo "SV calls: Vantor --syn_mode $(grep -vc '^#' "$work/syn_sv.vcf")"
evaluate Vantor "$work/vantor_sv.vcf"
evaluate "Vantor syn_mode" "$work/syn_sv.vcf"
evaluate "delly somatic" "$work/delly_som.vcf"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
