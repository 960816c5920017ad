#!/usr/bin/env bash
# Boostfit's training against python3-xgboost running the same loop (tests/algo/models/boosted/xgb_oracle.py
# loop) on the same row files, parameters and thread count. The rows are Boostfit's own (--out_mat
# true) from Orbisect calls on the 30x data set and their BD/GT truth (made as bench/boostfit.sh
# makes them, or taken from BOOSTFIT_CALLS, a folder holding calls.vcf.gz and bdgt.vcf.gz made with
# the model ID "boostfit-dataset-1"). For each thread count the script checks that both sides
# print the same metrics every round (6 digits, as the driver prints them) and keep the same
# rounds, then prints our training time (the driver's done phase: reading the rows, training both
# boosters, writing the model) against xgb.train's on the same rows, parameters and number of
# rounds, every round evaluated on the three sets (matrices built from rows already parsed, model
# saved as JSON), and the ratio (< 1: we are faster). Python's run of our loop is timed too. Also the test rows' multi_error at the kept round against the error
# of always answering the most common class.
#
# usage: bench/boostfit_train.sh [DATADIR]   (BOOSTFIT_HP: hyper-parameter JSON, default {})
set -euo pipefail
bench_name=boostfit_train
source "$(dirname "$0")/dataset_common.sh"
for t in bcftools tabix bgzip openssl; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }; done
py=/usr/bin/python3
[ -x $py ] || py=python3
oracle=$here/tests/algo/models/boosted/xgb_oracle.py

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=model -days 2 \
  >/dev/null 2>&1
export MORVATEL_MODEL_KEY=$work/key.pem MORVATEL_MODEL_CERT=$work/cert.pem
$py "$here/bench/seal_model.py" "$work/cert.pem" "$work/stencil.model" \
  '{"model_ID":"boostfit-dataset-1","algo_name":"Orbisect","algo_param":"--min_base_qual 10"}'
echo "${BOOSTFIT_HP:-{\}}" > "$work/hp.json"
calls=${BOOSTFIT_CALLS:-}
if [ -z "$calls" ]; then
  calls=$work
  "$driver" -t 8 -r "$ref" -i "$bam" --algo Orbisect --model "$work/stencil.model" "$work/calls.vcf.gz" >/dev/null 2>&1
  $py "$here/tests/algo/models/boosted/make_bdgt.py" "$work/calls.vcf.gz" "$data/truth.vcf.gz" "$work/bdgt.vcf"
  bgzip -f "$work/bdgt.vcf" && tabix -f -p vcf "$work/bdgt.vcf.gz"
fi
holdout=$(sed -n 2p "$ref.fai" | cut -f1)
boostfit() {  # threads, output, extra options
  "$driver" -t "$1" -r "$ref" --algo Boostfit --vcf "$calls/calls.vcf.gz" --truth "$calls/bdgt.vcf.gz" \
    --model "$work/stencil.model" --hyper_param "$work/hp.json" --holdout "$holdout" ${3:-} "$2"
}
boostfit 8 "$work/rows" "--out_mat true" >/dev/null 2>&1

# The booster parameters Boostfit gives xgboost (src/algo/models/boosted/boost_hyper_params.cpp) with the
# hyper-parameters of hp.json, and the round limits.
params() {  # type threads -> params.json; prints "trees round"
  $py - "$work/hp.json" "$1" "$2" "$work/params.$1.json" <<'PY'
import json, sys
hp, kind, threads, out = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4]
merged = {**hp, **hp.get(kind, {})}
d = {"num_trees": "10000", "early_stopping_round": "1000", "learning_rate": "0.05", "num_leaves": "21",
     "feature_fraction": "0.6", "bagging_fraction": "0.8", "max_depth": "-1", "min_child_weight": "10",
     "min_split_gain": "0", "reg_alpha": "0.5", "reg_lambda": "0.07", "seed": "2019"}
if kind == "INDEL":
    d.update({"max_depth": "7", "min_child_weight": "1", "reg_alpha": "1.3", "reg_lambda": "3"})
for k in ("num_trees", "early_stopping_round", "learning_rate", "num_leaves", "feature_fraction", "bagging_fraction"):
    if k in merged:
        d[k] = json.dumps(merged[k])
p = [["objective", "multi:softprob"], ["num_class", "4"], ["booster", "gbtree"], ["tree_method", "hist"],
     ["grow_policy", "lossguide"], ["verbosity", "0"], ["eval_metric", "mlogloss"], ["eval_metric", "merror"],
     ["nthread", threads], ["eta", d["learning_rate"]], ["max_leaves", d["num_leaves"]],
     ["colsample_bytree", d["feature_fraction"]], ["subsample", d["bagging_fraction"]], ["alpha", d["reg_alpha"]],
     ["lambda", d["reg_lambda"]], ["max_depth", "0" if d["max_depth"] == "-1" else d["max_depth"]],
     ["min_child_weight", d["min_child_weight"]], ["gamma", d["min_split_gain"]], ["seed", d["seed"]]]
json.dump(p, open(out, "w"))
print(d["num_trees"], d["early_stopping_round"])
PY
}
types() {  # type -> the column types of its rows
  local n=$(($(head -1 "$work/rows.$1.train" | tr -cd , | wc -c)))
  # The default lists: AC, DB, REF and ALT, then the SNP pair REF_ALT_inter, AC_MLEAF_inter or the INDEL RU.
  if [ "$1" = SNP ]; then cats=" 11 12 13 14 69 70 "; else cats=" 11 12 13 14 73 "; fi
  local out="" i
  for ((i = 0; i < n; i++)); do case "$cats" in *" $i "*) out+="c,";; *) out+="q,";; esac; done
  echo "${out%,}"
}
baseline() {  # type -> the test rows' error of always answering their most common class
  cut -d, -f1 "$work/rows.$1.test" | sort | uniq -c | sort -rn | awk '{s+=$1; if (NR==1) m=$1} END {printf "%.6g", 1-m/s}'
}

printf "threads\ttype\trounds\tkept\tsame_metrics\ttest_multi_error\tbaseline_error\n" >&2
printf "threads\tdriver_training_s\txgb_train_s\ttime_vs_xgb_train\tpython_loop_s\n"
for t in 1 8; do
  boostfit "$t" "$work/boost$t.model" 2>"$work/ours$t.log" >/dev/null
  ours_s=$(awk '/^done: /{print $(NF-1)}' "$work/ours$t.log")
  py_s=0 train_s=0
  for type in SNP INDEL; do
    read -r trees round < <(params $type $t)
    $py "$oracle" loop "$work/rows.$type.train" "$work/rows.$type.valid" "$work/rows.$type.test" "$(types $type)" \
      "$work/params.$type.json" "$trees" "$round" - "$work/py.$type" 2>"$work/py.$type.err"
    py_s=$(awk -v s="$py_s" '/^loop seconds/{print s + $3}' "$work/py.$type.err")
    # Our lines of this type (the SNP booster trains first), and Python's printed the same way.
    awk -v type=$type '/^Model Training: (SNP|INDEL):/{on = index($0, type ":") > 0} on && /^Training: Iteration:/' \
      "$work/ours$t.log" | sed 's/^Training: //; s/ $//' > "$work/ours.$type.lines"
    awk '/^kept /{exit} {w = $2 == "train" ? "training" : $2 == "valid" ? "valid" : "testing";
         printf "Iteration:%s, %s %s : %s\n", $1, w, $3, sprintf("%.6g", $4)}' "$work/py.$type" > "$work/py.$type.lines"
    # awk's %g prints like a C++ stream; "nan" aside, the two must match line for line.
    same=no; cmp -s "$work/ours.$type.lines" "$work/py.$type.lines" && same=yes
    kept_py=$(awk '/^kept /{print $2}' "$work/py.$type")
    rounds=$(tail -1 "$work/ours.$type.lines" | sed 's/Iteration:\([0-9]*\),.*/\1/'); rounds=$((rounds + 1))
    best=$(awk -v type=$type '/^Model Training: (SNP|INDEL):/{on = index($0, type ":") > 0}
           on && /^Early stopping at iteration/{print $NF + 0}' "$work/ours$t.log" | sed 's/ //g')
    kept_ours=$rounds; [ -n "$best" ] && kept_ours=$((best + 1))
    [ "$kept_ours" = "$kept_py" ] || same="no (kept $kept_ours vs $kept_py)"
    err=$(grep "^Iteration:$((kept_ours - 1)), testing multi_error" "$work/ours.$type.lines" | awk '{print $NF}')
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$t" "$type" "$rounds" "$kept_ours" "$same" "${err:-none}" "$(baseline $type)" >&2
    s=$($py "$oracle" traintime "$work/rows.$type.train" "$work/rows.$type.valid" "$work/rows.$type.test" \
        "$(types $type)" "$work/params.$type.json" "$rounds" | awk '/^train seconds/{print $3}')
    train_s=$(python3 -c "print($train_s + $s)")
  done
  printf "%s\t%s\t%.3f\t%.3f\t%.3f\n" "$t" "$ours_s" "$train_s" "$(python3 -c "print($ours_s/$train_s)")" "$py_s"
done
