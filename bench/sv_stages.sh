#!/usr/bin/env bash
# The structural-variant caller's first pass plus its stages (hidden algo _RiftStages) on a
# tumour/normal pair of the SV data set (bench/make-sv-dataset.sh, 30x by default): wall time and
# peak memory at -t 1 and -t THREADS beside `delly call` (then its somatic filter), lumpyexpress
# and tiddit on the same BAMs, with each one's translocation junction recall and PASS precision
# against the planted set (tests/algo/sv/check_sv_stages.py). Target: faster than delly at both
# thread counts. Also checks that -t 1 and -t THREADS give the same bytes. The stages run in
# pair-end mode (the default): the read-pair clustering's ("DCResolve") share of the wall time and
# the junction recall per planted type (tests/algo/sv/check_sv_types.py) are printed too. Figures
# are rough on a shared machine.
#
# usage: bench/sv_stages.sh [SVDATADIR] [THREADS]
#   SVDATADIR from bench/make-sv-dataset.sh (made there when missing); THREADS 8.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-sv-data}
threads=${2:-8}
[ -f "$data/CONTROL.bam.bai" ] || "$here/bench/make-sv-dataset.sh" "$data"
for t in delly lumpyexpress tiddit bcftools python3 /usr/bin/time; do
  command -v $t >/dev/null || { echo "missing tool: $t (deps/apt-packages.txt lists its package)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/sv-stages-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
score() { python3 "$here/tests/algo/sv/check_sv_stages.py" "$data/sv_truth.vcf" "$@"; }

timed() {  # label command... -> prints "label: S s, peak K KiB"
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  read -r s k <"$work/time"
  echo "$label: $s s, peak $k KiB"
}

for t in 1 "$threads"; do
  timed "_RiftStages -t $t" "$driver" -t "$t" -r "$data/ref.fa" -i "$data/TUMOR.bam" -i "$data/NORMAL.bam" \
    --algo _RiftStages --tumor_sample TUMOR --normal_sample NORMAL "$work/sv$t.vcf.gz"
  # Pair-end mode (the default): the read-pair clustering's share of the wall time.
  awk '/^DCResolve:/ {d = $(NF-1)} /^overall:/ {o = $(NF-1)} END {if (o > 0) printf "  DCResolve %.2f s, %.0f%% of %.2f s\n", d, 100 * d / o, o}' "$work/log"
  # delly runs one thread per sample at most (OMP_NUM_THREADS).
  printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' >"$work/samples.tsv"
  OMP_NUM_THREADS=$t timed "delly call (OMP_NUM_THREADS=$t)" delly call -g "$data/ref.fa" -o "$work/delly$t.bcf" \
    "$data/TUMOR.bam" "$data/NORMAL.bam"
done
delly filter -f somatic -o "$work/delly.som.bcf" -s "$work/samples.tsv" "$work/delly$threads.bcf" >/dev/null 2>&1
timed "lumpyexpress" lumpyexpress -B "$data/TUMOR.bam,$data/NORMAL.bam" -o "$work/lumpy.vcf" -T "$work/lumpytmp"
timed "tiddit --threads $threads (tumour only)" tiddit --sv --bam "$data/TUMOR.bam" --ref "$data/ref.fa" \
  -o "$work/tiddit" --skip_assembly --threads "$threads"

if cmp -s "$work/sv1.vcf.gz" "$work/sv$threads.vcf.gz"; then echo "same bytes at -t 1 and -t $threads"
else echo "output DIFFERS between -t 1 and -t $threads"; fi
echo "_RiftStages    $(score "$work/sv$threads.vcf.gz")"
echo "delly somatic  $(score "$work/delly.som.bcf" --sample TUMOR)"
echo "lumpy          $(score "$work/lumpy.vcf" --sample TUMOR)"
echo "tiddit         $(score "$work/tiddit.vcf")"
types() { python3 "$here/tests/algo/sv/check_sv_types.py" "$data/sv_truth.vcf" "$@"; }
echo "junction recall by type:"
echo "_RiftStages    $(types "$work/sv$threads.vcf.gz")"
echo "delly somatic  $(types "$work/delly.som.bcf" --sample TUMOR)"
echo "lumpy          $(types "$work/lumpy.vcf" --sample TUMOR)"
echo "tiddit         $(types "$work/tiddit.vcf")"
