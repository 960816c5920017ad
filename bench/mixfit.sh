#!/usr/bin/env bash
# The recalibration's mixture fit (_MixFit) against scikit-learn's BayesianGaussianMixture on the
# same matrix: ~90,000 bcftools calls of a --mut-rate 0.02 data set, six annotations normalised
# on the truth sites (tests/data/recal/make_matrix.py), K = 8 for the positive model and 2 for the
# negative one (calls with QUAL < 10), 150 iterations at most, both models fitted and every row
# scored by both. Median wall time (bench/interleave.py) and peak resident memory at 1 and 8
# threads, printed as ratios (< 1: we are faster / smaller).
#
# usage: bench/mixfit.sh [DATADIR]   (made with make-dataset.sh --mut-rate 0.02 when missing;
#                                     MIXFIT_RUNS rounds, default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data-mut02}
runs=${MIXFIT_RUNS:-3}
[ -f "$data/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$data" --mut-rate 0.02
for t in bcftools python3; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }; done
# Debian's Python, where python3-sklearn lives (a python3 earlier on PATH may lack it).
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
$py -c 'import sklearn' || { echo "missing Python module: sklearn (python3-sklearn)" >&2; exit 3; }
work=$(mktemp -d "${TMPDIR:-/tmp}/mixfit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

if [ ! -f "$data/calls.vcf.gz" ]; then
  bcftools mpileup -f "$data/ref.fa" "$data/sample1.bam" 2>/dev/null | bcftools call -mv -Oz -o "$data/calls.vcf.gz.part" 2>/dev/null
  mv "$data/calls.vcf.gz.part" "$data/calls.vcf.gz"
fi
python3 "$here/tests/data/recal/make_matrix.py" "$data/calls.vcf.gz" "$data/truth.vcf.gz" DP,SGB,VDB,RPBZ,BQBZ,QUAL \
  --jitter 0.05 > "$work/m.tsv"
echo "rows: $(grep -vc '^#' "$work/m.tsv")" >&2

cat > "$work/sk.py" <<'PY'
import sys
import numpy as np
from sklearn.mixture import BayesianGaussianMixture
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if not l.startswith("#")]
X = np.array([[np.nan if v == "." else float(v) for v in r[:-2]] for r in rows])
X = np.where(np.isnan(X), 0.1 * np.random.default_rng(1).standard_normal(X.shape), X)
train = np.array([r[-2] == "1" for r in rows])
neg = np.array([r[-1] == "1" for r in rows])
pos = BayesianGaussianMixture(n_components=8, max_iter=150, random_state=0).fit(X[train])
bad = BayesianGaussianMixture(n_components=2, max_iter=150, random_state=0).fit(X[neg])
lod = pos.score_samples(X) - bad.score_samples(X)
np.savetxt(sys.argv[2], lod)
PY
ours() { echo "$driver -t $1 --algo _MixFit --matrix $work/m.tsv --max_gaussians 8 $work/out.txt"; }
theirs="$py $work/sk.py $work/m.tsv $work/sk.txt"
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
sp=$(peak "$theirs")
printf "threads\tdriver_s\tsklearn_s\ttime_vs_sklearn\tdriver_peakKB\tsklearn_peakKB\tmem_vs_sklearn\n"
for t in 1 8; do
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "$(ours $t)" "$theirs" | cut -f1)
  d=${med[0]}; s=${med[1]}
  dm=$(peak "$(ours $t)")
  printf "%s\t%.2f\t%.2f\t%.3f\t%s\t%s\t%.3f\n" "$t" "$d" "$s" "$(python3 -c "print($d/$s)")" "$dm" "$sp" \
    "$(python3 -c "print($dm/$sp)")"
done
