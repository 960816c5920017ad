#!/usr/bin/env bash
# Mixtrain against the same work done by public tools: bcftools query pulls the annotation matrix
# of ~90,000 bcftools calls (a --mut-rate 0.02 data set) and scikit-learn's BayesianGaussianMixture
# fits a positive model (8 components, truth sites) and a negative one (2 components, the rows the
# positive model scores lowest) and scores every call with both. Mixtrain does the same and also
# writes the recal VCF and tranches. Median wall time (bench/interleave.py) and peak resident memory
# at 1 and 8 threads, printed as ratios (< 1: we are faster / smaller). Rough on a shared machine.
#
# usage: bench/mixtrain.sh [DATADIR]   (made with make-dataset.sh --mut-rate 0.02 when missing;
#                                       MIXTRAIN_RUNS rounds, default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data-mut02}
runs=${MIXTRAIN_RUNS:-3}
[ -f "$data/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$data" --mut-rate 0.02
for t in bcftools tabix python3; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }; done
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
$py -c 'import sklearn' || { echo "missing Python module: sklearn (python3-sklearn)" >&2; exit 3; }
work=$(mktemp -d "${TMPDIR:-/tmp}/mixtrain-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

if [ ! -f "$data/calls.vcf.gz" ]; then
  bcftools mpileup -f "$data/ref.fa" "$data/sample1.bam" 2>/dev/null | bcftools call -mv -Oz -o "$data/calls.vcf.gz.part" 2>/dev/null
  mv "$data/calls.vcf.gz.part" "$data/calls.vcf.gz"
fi
[ -f "$data/calls.vcf.gz.tbi" ] || tabix -f -p vcf "$data/calls.vcf.gz"
# The data set's truth may hold a record at POS 0, which our reader refuses: leave it out.
bcftools view -i 'POS>0' -Oz -o "$work/truth.vcf.gz" "$data/truth.vcf.gz" 2>/dev/null
tabix -p vcf "$work/truth.vcf.gz"
echo "calls: $(bcftools view -H "$data/calls.vcf.gz" | wc -l)" >&2

anns="VDB SGB RPBZ BQBZ DP"
cat > "$work/sk.sh" <<SH
bcftools query -f '%CHROM\t%POS\t%INFO/VDB\t%INFO/SGB\t%INFO/RPBZ\t%INFO/BQBZ\t%INFO/DP\n' "$data/calls.vcf.gz" > "$work/m.tsv"
bcftools query -f '%CHROM\t%POS\n' "$work/truth.vcf.gz" > "$work/truth.tsv"
$py "$work/sk.py" "$work/m.tsv" "$work/truth.tsv" "$work/sk.txt"
SH
cat > "$work/sk.py" <<'PY'
import sys
import numpy as np
from sklearn.mixture import BayesianGaussianMixture
truth = set(l.rstrip("\n") for l in open(sys.argv[2]))
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
X = np.array([[np.nan if v == "." else float(v) for v in r[2:]] for r in rows])
train = np.array([f"{r[0]}\t{r[1]}" in truth for r in rows])
mu, sd = np.nanmean(X[train], axis=0), np.nanstd(X[train], axis=0)
X = (X - mu) / sd
X = np.where(np.isnan(X), 0.1 * np.random.default_rng(1).standard_normal(X.shape), X)
pos = BayesianGaussianMixture(n_components=8, max_iter=150, random_state=0).fit(X[train])
good = pos.score_samples(X) / np.log(10)
neg = good < np.quantile(good, 0.05)
bad = BayesianGaussianMixture(n_components=2, max_iter=150, random_state=0).fit(X[neg])
np.savetxt(sys.argv[3], good - bad.score_samples(X) / np.log(10))
PY
ours() {
  local a=""
  for n in $anns; do a="$a --annotation $n"; done
  echo "$driver -t $1 -r $data/ref.fa --algo Mixtrain --vcf $data/calls.vcf.gz --resource $work/truth.vcf.gz" \
       "--resource_param truth,known=false,training=true,truth=true,prior=15 $a --var_type BOTH" \
       "--tranches_file $work/t$1.txt $work/recal$1.vcf.gz"
}
theirs="bash $work/sk.sh"
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
sp=$(peak "$theirs")
printf "threads\tdriver_s\tpeer_s\ttime_vs_peer\tdriver_peakKB\tpeer_peakKB\tmem_vs_peer\n"
for t in 1 8; do
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "$(ours $t)" "$theirs" | cut -f1)
  d=${med[0]}; s=${med[1]}
  dm=$(peak "$(ours $t)")
  printf "%s\t%.2f\t%.2f\t%.3f\t%s\t%s\t%.3f\n" "$t" "$d" "$s" "$(python3 -c "print($d/$s)")" "$dm" "$sp" \
    "$(python3 -c "print($dm/$sp)")"
done
