#!/usr/bin/env bash
# Boostfit's training rows against the same rows made by public tools: bcftools query prints the
# feature fields of the calls and of their BD/GT truth and tests/algo/models/boosted/boost_rows.py computes
# the rows (the script the tests check Boostfit's rows with, so both sides write the same twelve
# files). Calls: Orbisect on the 30x data set with a model stencil (a throw-away openssl key pair
# seals it), their BD/GT truth by tests/algo/models/boosted/make_bdgt.py (pysam), made once in the work folder.
# Prints rows, median wall time (bench/interleave.py) and rows/s at 1 and 8 threads, and the ratio of
# the times (< 1: we are faster).
#
# usage: bench/boostfit.sh [DATADIR]   (BOOSTFIT_RUNS rounds, default 3)
set -euo pipefail
bench_name=boostfit
source "$(dirname "$0")/dataset_common.sh"
runs=${BOOSTFIT_RUNS:-3}
for t in bcftools tabix bgzip openssl python3; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }; done
py=/usr/bin/python3
[ -x $py ] || py=python3
rows_py=$here/tests/algo/models/boosted/boost_rows.py

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=model -days 2 \
  >/dev/null 2>&1
export MORVATEL_MODEL_KEY=$work/key.pem MORVATEL_MODEL_CERT=$work/cert.pem
$py "$here/bench/seal_model.py" "$work/cert.pem" "$work/stencil.model" \
  '{"model_ID":"bench-1","algo_name":"Orbisect","algo_param":"--min_base_qual 10"}'
echo '{}' > "$work/hp.json"
"$driver" -t 8 -r "$ref" -i "$bam" --algo Orbisect --model "$work/stencil.model" "$work/calls.vcf.gz" >/dev/null 2>&1
$py "$here/tests/algo/models/boosted/make_bdgt.py" "$work/calls.vcf.gz" "$data/truth.vcf.gz" "$work/bdgt.vcf"
bgzip -f "$work/bdgt.vcf" && tabix -f -p vcf "$work/bdgt.vcf.gz"
holdout=$(sed -n 2p "$ref.fai" | cut -f1)

ours() {
  echo "$driver -t $1 -r $ref --algo Boostfit --vcf $work/calls.vcf.gz --truth $work/bdgt.vcf.gz" \
       "--model $work/stencil.model --hyper_param $work/hp.json --out_mat true --holdout $holdout $work/ours$1"
}
theirs() {
  cat > "$work/peer$1.sh" <<SH
set -e
bcftools query -f '$($py "$rows_py" truthformat)' "$work/bdgt.vcf.gz" > "$work/truth$1.tsv"
bcftools query -s sample1 -f '$($py "$rows_py" format "$work/calls.vcf.gz")' "$work/calls.vcf.gz" |
  $py "$rows_py" rows - "$work/peer$1" --truth "$work/truth$1.tsv" --holdout $holdout
SH
  echo "bash $work/peer$1.sh"
}
# Both sides must write the same rows, or the comparison means nothing.
eval "$(ours 8)" >/dev/null 2>&1
bash -c "$(theirs 8)"
$py "$rows_py" compare "$work/peer8" "$work/ours8" >&2
nrows=$(cat "$work"/ours8.SNP.{train,valid,test} "$work"/ours8.INDEL.{train,valid,test} | wc -l)
echo "calls: $(bcftools view -H "$work/calls.vcf.gz" | wc -l), rows: $nrows" >&2
printf "threads\trows\tdriver_s\tpeer_s\tdriver_rows_per_s\tpeer_rows_per_s\ttime_vs_peer\n"
for t in 1 8; do
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "$(ours $t)" "$(theirs $t)" | cut -f1)
  d=${med[0]}; s=${med[1]}
  printf "%s\t%s\t%.3f\t%.3f\t%.0f\t%.0f\t%.3f\n" "$t" "$nrows" "$d" "$s" "$(python3 -c "print($nrows/$d)")" \
    "$(python3 -c "print($nrows/$s)")" "$(python3 -c "print($d/$s)")"
done
