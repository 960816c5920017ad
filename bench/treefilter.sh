#!/usr/bin/env bash
# Treefilter and Treefit.
#   1. Treefilter records/s at 1 and 8 threads against `bcftools filter -i` of one expression on
#      the same calls (median wall time, bench/interleave.py; < 1: we are faster): first on B's
#      calls (where the fixed start-up dominates), then on a large input of TREE_BIG_RECORDS
#      records (default 500,000): B's calls laid again and again over synthetic contigs with a
#      matching reference (bench/tree_big_calls.py), made once and cached beside the data sets.
#   2. Treefit on N rows x 20 features (default 1M), 100 trees: wall time, CPU seconds (steadier
#      than wall time on a shared machine) and AUC on held-out rows, against sklearn's
#      RandomForestClassifier(n_jobs=TREE_SK_JOBS, default 8) on the same rows. On a machine shared
#      with other work, pin both sides to the same cores (taskset) and give sklearn as many jobs as
#      Treefit has threads (TREE_FIT_THREADS).
# Data: ../shared/bench/make-dataset.sh sets A (--seed 11) and B (--seed 12) at --coverage 12
# --error-rate 0.01-0.03, called by `bcftools mpileup -a AD,DP | bcftools call -mv`; the model is
# trained on A against A's truth and applied to B. A throw-away openssl key pair seals the model.
#
# usage: bench/treefilter.sh [DATADIR]   (TREE_RUNS rounds, default 5; TREE_ROWS synthetic rows)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data-tree}
runs=${TREE_RUNS:-5}
rows=${TREE_ROWS:-1000000}
big_records=${TREE_BIG_RECORDS:-500000}
py=/usr/bin/python3
for t in bcftools tabix bgzip samtools openssl; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }; done
work=$(mktemp -d "${TMPDIR:-/tmp}/treefilter-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

for s in A:11 B:12; do
  d=$data/${s%%:*}
  [ -f "$d/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$d" --seed "${s##*:}" --coverage 12 \
    --error-rate 0.01-0.03 >&2
  if [ ! -f "$d/calls.vcf.gz.tbi" ]; then
    bcftools mpileup -a AD,DP -f "$d/ref.fa" "$d/sample1.bam" 2>/dev/null | bcftools call -mv -Oz -o "$d/calls.vcf.gz" 2>/dev/null
    tabix -f -p vcf "$d/calls.vcf.gz"
  fi
done
ref=$data/A/ref.fa
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=bench -days 1 2>/dev/null
export MORVATEL_MODEL_KEY=$work/key.pem MORVATEL_MODEL_CERT=$work/cert.pem

cat > "$work/A.json" <<J
{"TruthVCF":"$data/A/truth.vcf.gz","InputVCF":"$data/A/calls.vcf.gz","Model_Params_File":"$work/rf.model",
 "Features":"QUAL,DP,MQ,IDV,AD<0>[1]"}
J
"$driver" -t 8 -r "$ref" --algo Treefit -p "$work/A.json" >/dev/null 2>&1
calls=$data/B/calls.vcf.gz
n=$(bcftools view -H "$calls" | wc -l)
echo "records of B: $n" >&2
big=$data/big-$big_records
if [ ! -f "$big/calls.vcf.gz.tbi" ]; then
  mkdir -p "$big"
  $py "$here/bench/tree_big_calls.py" "$calls" "$big_records" "$big"
  samtools faidx "$big/ref.fa"
  bgzip -f "$big/calls.vcf"
  tabix -f -p vcf "$big/calls.vcf.gz"
fi
printf "input\trecords\tthreads\ttreefilter_s\tbcftools_s\ttime_vs_bcftools\ttreefilter_records_per_s\tbcftools_records_per_s\n"
for set in "B:$calls:$ref:$n" "big:$big/calls.vcf.gz:$big/ref.fa:$big_records"; do
  IFS=: read -r name vcf fa count <<<"$set"
  for t in 1 8; do
    mapfile -t med < <($py "$here/bench/interleave.py" "$runs" \
      "$driver -t $t -r $fa --algo Treefilter -v $vcf -m $work/rf.model $work/out.vcf.gz" \
      "bcftools filter --threads $t -i QUAL>20 -Oz -o $work/bf.vcf.gz $vcf" | cut -f1)
    printf "%s\t%s\t%s\t%.3f\t%.3f\t%.3f\t%.0f\t%.0f\n" "$name" "$count" "$t" "${med[0]}" "${med[1]}" \
      "$($py -c "print(${med[0]}/${med[1]})")" "$($py -c "print($count/${med[0]})")" "$($py -c "print($count/${med[1]})")"
  done
done

# Treefit on synthetic rows: 20 features, the label a noisy function of a few of them. Rows go
# into a truth/call VCF pair on the reference's contigs; a second set of the same law is held out.
$py - "$ref.fai" "$rows" "$work" <<'PY'
import sys, numpy as np
fai, rows, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
contigs = [(l.split()[0], int(l.split()[1])) for l in open(fai)]
def write_set(seed, n, stem):
    rs = np.random.RandomState(seed)
    X = rs.rand(n, 20).astype(np.float32) * 100
    logit = (X[:, 0] - 50) / 10 + (X[:, 1] - 50) / 20 - (X[:, 2] - 50) / 25 + rs.randn(n)
    y = (logit > 0).astype(int)
    hdr = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % c for c in contigs)
    hdr += "".join('##INFO=<ID=F%d,Number=1,Type=Float,Description="f">\n' % i for i in range(20))
    hdr += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    with open(work + "/" + stem + "_calls.vcf", "w") as c, open(work + "/" + stem + "_truth.vcf", "w") as t:
        c.write(hdr); t.write(hdr)
        i = 0
        for name, length in contigs:
            for pos in range(10, length - 10, 5):
                if i == n: break
                info = ";".join("F%d=%.3f" % (k, X[i, k]) for k in range(20))
                alt = "AC" if i % 100 == 0 else "C"  # a share of indels, so that both forests train
                c.write("%s\t%d\t.\tA\t%s\t50\tPASS\t%s\n" % (name, pos, alt, info))
                if y[i]: t.write("%s\t%d\t.\tA\t%s\t50\tPASS\t.\n" % (name, pos, alt))
                i += 1
    np.save(work + "/" + stem + "_X.npy", X[:i]); np.save(work + "/" + stem + "_y.npy", y[:i])
write_set(1, rows, "train"); write_set(2, min(rows, 100000), "test")
PY
for f in train_calls train_truth test_calls test_truth; do
  bgzip -f "$work/$f.vcf"; tabix -f -p vcf "$work/$f.vcf.gz"
done
feats=$(seq -s, 0 19 | sed 's/\([0-9]*\)/F\1/g')
cat > "$work/S.json" <<J
{"TruthVCF":"$work/train_truth.vcf.gz","InputVCF":"$work/train_calls.vcf.gz","Model_Params_File":"$work/s.model",
 "Features":"$feats","Preset_Params":{"max_num_of_tree_in_the_forest":100,"Training_Percentage":2}}
J
# Our time at each of TREE_FIT_THREADS (default "8 1"); the phases of the driver's timers show
# how much of it is OpenCV's training calls (train_trees) against our own steps.
fit_times=""
for t in ${TREE_FIT_THREADS:-8 1}; do
  /usr/bin/time -f "%e %U %S" -o "$work/fit.time" "$driver" -t "$t" -r "$ref" --algo Treefit -p "$work/S.json" \
    >/dev/null 2>"$work/fit.err" || { tail "$work/fit.err" >&2; exit 1; }
  read -r wall user sys <"$work/fit.time"
  fit_times="$fit_times $t:$wall:$($py -c "print($user+$sys)")"
  echo "Treefit -t $t phases:" >&2
  grep -E "^(train_trees|join_trees|read_forest|choose_cutoff|save_model|overall):" "$work/fit.err" >&2
done
"$driver" -t 8 -r "$ref" --algo Treefilter -v "$work/test_calls.vcf.gz" -m "$work/s.model" "$work/test_out.vcf.gz" >/dev/null 2>&1
bcftools query -f '%INFO/ML_PROB\n' "$work/test_out.vcf.gz" > "$work/test_prob.txt"
$py - "$work" $fit_times <<'PY'
import os, resource, sys, time, numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import roc_auc_score
work = sys.argv[1]
ours = [(a.split(":")[0], float(a.split(":")[1]), float(a.split(":")[2])) for a in sys.argv[2:]]
jobs = int(os.environ.get("TREE_SK_JOBS", "8"))
X, y = np.load(work + "/train_X.npy"), np.load(work + "/train_y.npy")
Xt, yt = np.load(work + "/test_X.npy"), np.load(work + "/test_y.npy")
cpu = lambda: sum(resource.getrusage(resource.RUSAGE_SELF)[:2])  # user + system, all threads
c0, t0 = cpu(), time.perf_counter()
rf = RandomForestClassifier(n_estimators=100, max_depth=15, min_samples_split=5, n_jobs=jobs, random_state=0).fit(X, y)
sk, skcpu = time.perf_counter() - t0, cpu() - c0
p = np.loadtxt(work + "/test_prob.txt")
auc, skauc = roc_auc_score(yt, p), roc_auc_score(yt, rf.predict_proba(Xt)[:, 1])
print("rows\tthreads\ttreefit_s\ttreefit_cpu_s\tsklearn_jobs\tsklearn_s\tsklearn_cpu_s\ttime_vs_sklearn\tcpu_vs_sklearn\ttreefit_auc\tsklearn_auc")
for t, s, c in ours:
    print("%d\t%s\t%.2f\t%.2f\t%d\t%.2f\t%.2f\t%.3f\t%.3f\t%.4f\t%.4f" % (len(y), t, s, c, jobs, sk, skcpu, s / sk, c / skcpu, auc, skauc))
PY
