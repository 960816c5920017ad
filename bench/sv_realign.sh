#!/usr/bin/env bash
# The realignment step of the structural-variant stages (hidden algo _RiftStages with
# --sv_map_cmd tests/data/sv/bwa_stdin.sh) on the SV data set (bench/make-sv-dataset.sh, 30x by
# default), in synthetic mode (--syn_mode) and in the breakend mode with every type (--sv_type
# ALL): the wall time of the step (the run's "Realign" timer) at -t 1 and -t THREADS against the
# same wrapper run by hand on the same FASTQ, in interleaved rounds (medians), and the ratio; the same
# with a do-nothing aligner gives the step's own part. Target: the step adds at most 10% over the
# aligner's own time. Then the per-type recall of deletions, duplications and
# inversions and the PASS precision (tests/algo/sv/check_sv_typed_calls.py) of both modes beside delly
# (somatic filter), lumpyexpress and tiddit on the same BAMs. Figures are rough on a shared machine.
#
# usage: bench/sv_realign.sh [SVDATADIR] [THREADS]
#   SVDATADIR from bench/make-sv-dataset.sh (made there when missing); THREADS 8;
#   SV_REALIGN_ROUNDS rounds per setting (default 9).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-sv-data}
threads=${2:-8}
rounds=${SV_REALIGN_ROUNDS:-9}
[ -f "$data/CONTROL.bam.bai" ] || "$here/bench/make-sv-dataset.sh" "$data"
for t in bwa bc delly lumpyexpress tiddit bcftools python3; do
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
# A do-nothing aligner: the step's own part (collecting, the FASTQ, starting a program, reading its
# output back, writing the calls) is the step with it less the same program run by hand. On sets
# this small the aligner's own time is mostly loading its index, and the full ratio moves with the
# machine's load by more than the step adds.
printf '#!/bin/sh\ncat >/dev/null\n' >"$work/noop.sh"
chmod +x "$work/noop.sh"
aligner_seconds() {  # aligner -> wall seconds of one run by hand on the captured FASTQ, started
  # straight from a program (as the step starts it), so no shell's start-up is counted
  /usr/bin/python3 - "$1" "$ref" "$work/realign.fq" <<'PY'
import subprocess, sys, time
with open(sys.argv[3], "rb") as fq:
    t = time.perf_counter()
    subprocess.run(sys.argv[1:3], stdin=fq, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    print("%.4f" % (time.perf_counter() - t))
PY
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# paired THREADS ALIGNER MODE...: ROUNDS rounds, each the aligner by hand on the captured FASTQ then
# the stages with it (interleaved, so both see the same drift of the machine's load); prints the
# medians "by_hand step".
paired() {
  local t=$1 aligner=$2; shift 2
  : >"$work/hand" ; : >"$work/step"
  for _ in $(seq "$rounds"); do
    aligner_seconds "$aligner" >>"$work/hand"
    stages "$t" "$@" --sv_map_cmd "$aligner"
    realign_seconds >>"$work/step"
  done
  echo "$(median <"$work/hand") $(median <"$work/step")"
}

for mode in "--syn_mode" "--sv_type ALL"; do
  # shellcheck disable=SC2086
  rm -f "$work/realign.fq"
  stages "$threads" $mode --sv_map_cmd "$work/capture.sh"
  # An empty FASTQ never starts the aligner: nothing to time in this mode.
  if [ ! -s "$work/realign.fq" ]; then
    echo "$mode: no read to realign on this set; the step is not timed"
    cp "$work/sv.vcf.gz" "$work/ours${mode// /_}.vcf.gz"
    echo "  recall $(types "$work/ours${mode// /_}.vcf.gz")"
    continue
  fi
  entries=$(( $(wc -l <"$work/realign.fq") / 4 ))
  echo "$mode: $entries FASTQ entries; medians of $rounds interleaved rounds"
  for t in 1 "$threads"; do
    # shellcheck disable=SC2086
    read -r noop_hand noop_step < <(paired "$t" "$work/noop.sh" $mode)
    # The real aligner last: its output is the one scored below.
    # shellcheck disable=SC2086
    read -r hand step < <(paired "$t" "$wrapper" $mode)
    echo "  -t $t: $wrapper by hand $hand s, realignment step $step s, ratio $(echo "scale=3; $step / $hand" | bc)" \
      "(target <= 1.10); do-nothing aligner by hand $noop_hand s, step with it $noop_step s: own part" \
      "$(echo "scale=1; 100 * ($noop_step - $noop_hand) / $hand" | bc)% of the aligner's time"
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
