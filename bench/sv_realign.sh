#!/usr/bin/env bash
# The realignment step of the structural-variant stages (hidden algo _RiftStages with
# --sv_map_cmd tests/data/sv/bwa_stdin.sh) on the SV data set (bench/make-sv-dataset.sh, 30x by
# default), in synthetic mode (--syn_mode) and in the breakend mode with every type (--sv_type
# ALL): the wall time of the step (the run's "Realign" timer) at -t 1 and -t THREADS against the
# same wrapper run by hand on the same FASTQ (hyperfine), and the ratio. Target: the step adds at
# most 10% over the aligner's own time. Then the per-type recall of deletions, duplications and
# inversions and the PASS precision (tests/algo/sv/check_sv_typed_calls.py) of both modes beside delly
# (somatic filter), lumpyexpress and tiddit on the same BAMs. Figures are rough on a shared machine.
#
# usage: bench/sv_realign.sh [SVDATADIR] [THREADS]
#   SVDATADIR from bench/make-sv-dataset.sh (made there when missing); THREADS 8.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-sv-data}
threads=${2:-8}
[ -f "$data/CONTROL.bam.bai" ] || "$here/bench/make-sv-dataset.sh" "$data"
for t in bwa hyperfine delly lumpyexpress tiddit bcftools python3; do
  command -v $t >/dev/null || { echo "missing tool: $t (deps/apt-packages.txt lists its package)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/sv-realign-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
wrapper=$here/tests/data/sv/bwa_stdin.sh
types() { python3 "$here/tests/algo/sv/check_sv_typed_calls.py" "$data/sv_truth.vcf" "$@"; }

# The aligner needs its index beside the reference it is given.
cp "$data/ref.fa" "$data/ref.fa.fai" "$work/"
ref=$work/ref.fa
bwa index "$ref" >/dev/null 2>&1
# The same wrapper, keeping a copy of the FASTQ it reads.
printf '#!/bin/sh\ntee "%s" | bwa mem "$1" -\n' "$work/realign.fq" >"$work/capture.sh"
chmod +x "$work/capture.sh"

stages() {  # threads mode-options... -> runs the stages, stderr in $work/log
  local t=$1; shift
  "$driver" -t "$t" -r "$ref" -i "$data/TUMOR.bam" -i "$data/NORMAL.bam" --algo _RiftStages --tumor_sample TUMOR \
    --normal_sample NORMAL "$@" "$work/sv.vcf.gz" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
}
realign_seconds() { awk '$1 == "Realign:" { print $(NF - 1) }' "$work/log"; }

for mode in "--syn_mode" "--sv_type ALL"; do
  # shellcheck disable=SC2086
  stages "$threads" $mode --sv_map_cmd "$work/capture.sh"
  entries=$(( $(wc -l <"$work/realign.fq") / 4 ))
  hyperfine --runs 5 --warmup 1 --export-json "$work/hand.json" --style none \
    "$wrapper '$ref' < '$work/realign.fq' > /dev/null 2>&1" >/dev/null
  hand=$(python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/hand.json")
  echo "$mode: $entries FASTQ entries; $wrapper by hand: $hand s"
  for t in 1 "$threads"; do
    # The median of five runs, as hyperfine takes for the aligner by hand.
    for run in 1 2 3 4 5; do
      # shellcheck disable=SC2086
      stages "$t" $mode --sv_map_cmd "$wrapper"
      realign_seconds
    done >"$work/steps"
    step=$(sort -n "$work/steps" | sed -n 3p)
    echo "  -t $t: realignment step $step s, ratio $(echo "scale=3; $step / $hand" | bc) (target <= 1.10)"
  done
  cp "$work/sv.vcf.gz" "$work/ours${mode// /_}.vcf.gz"
  echo "  recall $(types "$work/ours${mode// /_}.vcf.gz")"
done

# Peers on the same BAMs.
printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' >"$work/samples.tsv"
delly call -g "$data/ref.fa" -o "$work/delly.bcf" "$data/TUMOR.bam" "$data/NORMAL.bam" >/dev/null 2>&1
delly filter -f somatic -o "$work/delly.som.bcf" -s "$work/samples.tsv" "$work/delly.bcf" >/dev/null 2>&1
lumpyexpress -B "$data/TUMOR.bam,$data/NORMAL.bam" -o "$work/lumpy.vcf" -T "$work/lumpytmp" >/dev/null 2>&1
tiddit --sv --bam "$data/TUMOR.bam" --ref "$data/ref.fa" -o "$work/tiddit" --skip_assembly \
  --threads "$threads" >/dev/null 2>&1
echo "delly          $(types "$work/delly.bcf" --sample TUMOR)"
echo "delly somatic  $(types "$work/delly.som.bcf" --sample TUMOR)"
echo "lumpy          $(types "$work/lumpy.vcf" --sample TUMOR)"
echo "tiddit         $(types "$work/tiddit.vcf")"
