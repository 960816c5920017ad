#!/usr/bin/env bash
# Boostfilter on Orbisect's calls of data set B with models trained on data set A, beside
# python3-xgboost scoring the same rows. Both sets come from ../shared/bench/make-dataset.sh
# (--coverage 12 --error-rate 0.01-0.03, seeds 11 and 12; made when missing). Orbisect calls each
# with a model stencil sealed by a throw-away openssl key pair; A's calls get their BD/GT truth
# (tests/algo/models/boosted/make_bdgt.py) and Boostfit writes A's training rows (--out_mat true). Two
# models: python3-xgboost trains one on those rows (tests/algo/models/boosted/boostfilter_model.py,
# BOOSTFILTER_ROUNDS rounds, default 1000: the speed model), and Boostfit trains one itself on A's
# calls and truth (BOOSTFIT_HP, default 300 trees with early stop 100; one thread: xgboost's
# threads spin while they wait for each other, which a loaded machine turns into minutes).
#
# Checks, each printed, for both models: every record's class and ML_PROB equal python3-xgboost's
# prediction of its Boostfit row (the Boostfit model opened from its sealed file); for the speed
# model also: bcftools reads the same values apart from the decision; filtering the output again
# leaves one ML_PROB and no stale MLrejected; the same records at -t 1, -t 8 and with
# --traverse_param 10000/1000. Then precision, recall and genotype concordance against B's truth
# before and after filtering with each model (bcftools isec, bcftools stats), and the speed with
# the speed model at 1 and 8 threads: the whole driver run against python3-xgboost's scoring of the
# same rows with as many threads (models loaded, rows read and predicted, timed inside Python), run
# in turn BOOSTFILTER_RUNS times (default 5; medians), with peak memory of both (/usr/bin/time) and
# the engine's timers. The machine's load is printed beside the numbers.
#
# usage: bench/boostfilter.sh [A_DIR [B_DIR]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
A=${1:-$here/build/bench-data-boost-A}
B=${2:-$here/build/bench-data-boost-B}
runs=${BOOSTFILTER_RUNS:-5}
fit_hp=${BOOSTFIT_HP:-'{"num_trees": 300, "early_stopping_round": 100}'}
rounds=${BOOSTFILTER_ROUNDS:-1000}
for t in bcftools tabix bgzip openssl /usr/bin/time; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }; done
py=/usr/bin/python3
[ -x $py ] || py=python3
$py -c 'import xgboost, pysam' || { echo "python3-xgboost and python3-pysam are needed" >&2; exit 3; }
model_py=$here/tests/algo/models/boosted/boostfilter_model.py
for s in A:11 B:12; do
  d=${s%%:*}; d=${!d}
  [ -f "$d/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$d" --seed "${s#*:}" --coverage 12 \
    --error-rate 0.01-0.03 >&2
done
work=$(mktemp -d "${TMPDIR:-/tmp}/boostfilter-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$A/ref.fa
cmp -s "$A/ref.fa" "$B/ref.fa" || { echo "A and B need the same reference" >&2; exit 2; }
threads=${BOOSTFILTER_THREADS:-$(nproc)}; [ "$threads" -gt 8 ] && threads=8

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=model -days 2 \
  >/dev/null 2>&1
export MORVATEL_MODEL_KEY=$work/key.pem MORVATEL_MODEL_CERT=$work/cert.pem
echo '{"model_ID":"bench-boost","algo_name":"Orbisect","algo_param":""}' > "$work/stencil.json"
$py "$model_py" seal "$work/cert.pem" "$work/stencil.model" "$work/stencil.json"
echo '{"SNP":{},"INDEL":{}}' > "$work/hp.json"
for s in A B; do
  d=${!s}
  "$driver" -t "$threads" -r "$ref" -i "$d/sample1.bam" --algo Orbisect --model "$work/stencil.model" \
    "$work/$s.vcf.gz" >/dev/null 2>&1
done
$py "$here/tests/algo/models/boosted/make_bdgt.py" "$work/A.vcf.gz" "$A/truth.vcf.gz" "$work/A.bdgt.vcf"
bgzip -f "$work/A.bdgt.vcf" && tabix -f -p vcf "$work/A.bdgt.vcf.gz"
"$driver" -t "$threads" -r "$ref" --algo Boostfit --vcf "$work/A.vcf.gz" --truth "$work/A.bdgt.vcf.gz" \
  --model "$work/stencil.model" --hyper_param "$work/hp.json" --out_mat true "$work/A" >/dev/null 2>&1
# Column types as the trainer declares them: the categorical features are codes.
types() {
  $py - "$1" <<'PY'
import sys
base = ["QUAL", "MQRankSum", "FS", "MQ", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist", "AC", "DB",
        "REF", "ALT"] + ["numeric"] * 54
extra = {"SNP": ["REF_ALT_inter", "AC_MLEAF_inter"], "INDEL": ["RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"]}
cat = {"AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present"}
print(",".join("c" if n in cat else "q" for n in base + extra[sys.argv[1]]))
PY
}
cat "$work/A.SNP.train" "$work/A.SNP.valid" > "$work/A.SNP.rows"
cat "$work/A.INDEL.train" "$work/A.INDEL.valid" > "$work/A.INDEL.rows"
$py "$model_py" train "$work/A.SNP.rows" "$work/A.INDEL.rows" "$(types SNP)" "$(types INDEL)" "$work/boost.json" \
  --id bench-boost --rounds "$rounds" --depth 6
$py "$model_py" seal "$work/cert.pem" "$work/boost.model" "$work/boost.json"
echo "model: $rounds rounds per class, trained on $(cat "$work"/A.*.rows | wc -l) rows of A" >&2
# Boostfit's own model of A's calls and truth, and its document for python3-xgboost.
echo "$fit_hp" > "$work/fit-hp.json"
"$driver" -t 1 -r "$ref" --algo Boostfit --vcf "$work/A.vcf.gz" --truth "$work/A.bdgt.vcf.gz" \
  --model "$work/stencil.model" --hyper_param "$work/fit-hp.json" "$work/fit.model" > "$work/fit.log" 2>&1
$py "$model_py" unseal "$work/key.pem" "$work/fit.model" "$work/fit.json"
echo "Boostfit model ($fit_hp): $(grep -E '^Early stopping' "$work/fit.log" | tr '\n' ' ')" >&2

filter() {  # filter THREADS INPUT OUTPUT [MODEL]
  "$driver" -t "$1" -r "$ref" --algo Boostfilter -v "$2" -m "${4:-$work/boost.model}" "$3"
}
filter "$threads" "$work/B.vcf.gz" "$work/out.vcf.gz" >/dev/null 2>"$work/out.err"

# Every record labelled, so that Boostfit writes a row for each.
zcat "$work/B.vcf.gz" | awk 'BEGIN{OFS="\t"} /^#/{print;next} {$8=($8=="."?"":$8";")"LABEL=3"; print}' |
  bgzip > "$work/Ball.vcf.gz"
tabix -p vcf "$work/Ball.vcf.gz"
mkdir "$work/rows"
"$driver" -t "$threads" -r "$ref" --algo Boostfit --vcf "$work/Ball.vcf.gz" --model "$work/stencil.model" \
  --hyper_param "$work/hp.json" --out_mat true "$work/rows/m" >/dev/null 2>&1
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t[%GT]\t%FILTER\t.\n' "$work/B.vcf.gz" > "$work/in.tsv"
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t[%GT]\t%FILTER\t%INFO/ML_PROB\n' "$work/out.vcf.gz" > "$work/out.tsv"
echo "python3-xgboost against the output: $($py "$model_py" compare "$work/boost.json" "$work/rows" "$work/in.tsv" \
  "$work/out.tsv" | head -5)"
filter "$threads" "$work/B.vcf.gz" "$work/fitout.vcf.gz" "$work/fit.model" >/dev/null 2>&1
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t[%GT]\t%FILTER\t%INFO/ML_PROB\n' "$work/fitout.vcf.gz" > "$work/fitout.tsv"
echo "python3-xgboost against the output of Boostfit's model: $($py "$model_py" compare "$work/fit.json" "$work/rows" \
  "$work/in.tsv" "$work/fitout.tsv" | head -5)"

# bcftools writes PASS where it removes a record's last filter: FILTER is left out here and
# checked record by record above.
strip=FILTER,FORMAT/GT
same=no
cmp -s <(bcftools annotate -x $strip "$work/B.vcf.gz" | bcftools view -H) \
  <(bcftools annotate -x $strip,INFO/ML_PROB "$work/out.vcf.gz" | bcftools view -H) && same=yes
echo "same values apart from FILTER, ML_PROB and GT: $same"
gt_changes=$(paste <(bcftools query -f '[%GT]\n' "$work/B.vcf.gz") <(bcftools query -f '[%GT]\n' "$work/out.vcf.gz") |
  awk '$1!=$2{print $1"->"$2}' | sort | uniq -c | tr '\n' ' ')
echo "genotype changes: ${gt_changes:-none}"
filter "$threads" "$work/out.vcf.gz" "$work/again.vcf.gz" >/dev/null 2>&1
echo "filtered twice: records with two ML_PROB: $(zcat "$work/again.vcf.gz" | grep -v '^#' | grep -c 'ML_PROB=.*ML_PROB' || true)," \
  "MLrejected of classes 1-3: $(paste <(bcftools query -f '%FILTER\n' "$work/again.vcf.gz") \
  <(bcftools query -f '%FILTER\n' "$work/out.vcf.gz") | awk '$1!=$2' | wc -l) records differ from one filtering"
for opts in "-t 1" "-t 8" "-t 8 --traverse_param 10000/1000"; do
  # shellcheck disable=SC2086
  "$driver" $opts -r "$ref" --algo Boostfilter -v "$work/B.vcf.gz" -m "$work/boost.model" "$work/o.vcf.gz" \
    >/dev/null 2>&1
  bcftools view -H "$work/o.vcf.gz" | md5sum | sed "s| .*|  $opts|"
done | awk '{print} {h[$1]=1} END{print (length(h)==1 ? "same records at every setting" : "RECORDS DIFFER")}'

# Accuracy against B's truth: a call is true when bcftools isec finds it in the truth.
accuracy() {  # accuracy NAME VCF
  local d=$work/isec.$1
  bcftools isec -c none -p "$d" "$2" "$B/truth.vcf.gz" >/dev/null 2>&1
  local fp tp fn
  fp=$(bcftools view -H "$d/0000.vcf" | wc -l); tp=$(bcftools view -H "$d/0002.vcf" | wc -l)
  fn=$(bcftools view -H "$d/0001.vcf" | wc -l)
  bcftools stats -s - "$2" "$B/truth.vcf.gz" > "$d.stats" 2>/dev/null
  local conc
  conc=$(awk -F'\t' '$1=="GCsAF"||$1=="GCiAF"{m+=$4+$5+$6; x+=$7+$8+$9} END{if(m+x>0) printf "%.4f", m/(m+x); else print "n/a"}' "$d.stats")
  printf "%s\t%d\t%d\t%d\t%.4f\t%.4f\t%s\n" "$1" "$tp" "$fp" "$fn" "$(python3 -c "print($tp/max(1,$tp+$fp))")" \
    "$(python3 -c "print($tp/max(1,$tp+$fn))")" "$conc"
}
printf "calls\ttp\tfp\tfn\tprecision\trecall\tgt_concordance\n"
accuracy before "$work/B.vcf.gz"
bcftools view -e 'FILTER~"MLrejected"' "$work/out.vcf.gz" -Oz -o "$work/kept.vcf.gz" && tabix -p vcf "$work/kept.vcf.gz"
accuracy after "$work/kept.vcf.gz"
bcftools view -e 'FILTER~"MLrejected"' "$work/fitout.vcf.gz" -Oz -o "$work/fitkept.vcf.gz" && tabix -p vcf "$work/fitkept.vcf.gz"
accuracy after_boostfit_model "$work/fitkept.vcf.gz"

# Speed, with the speed model: our whole run (the model's loading included) and Python's scoring
# in turn, so that both see the same drift of the machine's load.
records=$(bcftools view -H "$work/B.vcf.gz" | wc -l)
echo "timers at -t $threads:"; grep -E '^(collect_data|write_data|predict|get_predict|write_vcf):' "$work/out.err" | sed 's/^/  /'
echo "load before timing: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf "threads\trecords\tdriver_s\tdriver_records_per_s\tdriver_peak_MB\tpy_load_s\tpy_read_s\tpy_predict_s\tpy_peak_MB"
printf "\ttime_vs_py_read_predict\ttime_vs_py_with_load\n"
for t in 1 $threads; do
  : > "$work/times.$t"
  for ((r = 0; r <= runs; r++)); do  # round 0 warms the caches and is left out
    /usr/bin/time -f "%e %M" -o "$work/d.time" "$driver" -t "$t" -r "$ref" --algo Boostfilter -v "$work/B.vcf.gz" \
      -m "$work/boost.model" "$work/t.vcf.gz" >/dev/null 2>&1
    /usr/bin/time -f "%e %M" -o "$work/p.time" $py "$model_py" time "$work/boost.json" "$work/rows" "$t" \
      > "$work/p.out" 2>/dev/null
    [ $r -eq 0 ] || echo "$(cat "$work/d.time") $(cat "$work/p.time") $(cat "$work/p.out")" >> "$work/times.$t"
  done
  # Columns: driver s, driver KB, python s, python KB, "rows" N "load" L "read" R "predict" P.
  $py - "$work/times.$t" "$t" "$records" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
med = lambda i: statistics.median(float(r[i]) for r in rows)
d, dkb, pkb, load, read, pred = med(0), med(1), med(3), med(7), med(9), med(11)
t, n = sys.argv[2], int(sys.argv[3])
print("%s\t%d\t%.3f\t%.0f\t%.0f\t%.3f\t%.3f\t%.3f\t%.0f\t%.3f\t%.3f" % (
    t, n, d, n / d, dkb / 1024, load, read, pred, pkb / 1024, d / (read + pred), d / (load + read + pred)))
PY
done
echo "load after timing: $(cut -d' ' -f1-3 /proc/loadavg)"
