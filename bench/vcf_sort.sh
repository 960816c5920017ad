#!/usr/bin/env bash
# VCF sorting and merging (_VcfSort) against bcftools, at 1 and 8 threads, as wall-time ratios
# (>1: we are faster) with peak memory:
#   sort:  _VcfSort on LINES shuffled synthetic lines over the data set's contigs
#          against bcftools sort -Oz followed by tabix -p vcf;
#   merge: _VcfSort --merge of 16 sorted, indexed pieces of the same lines
#          against bcftools concat -a -Oz --threads N followed by tabix -p vcf.
#
# usage: bench/vcf_sort.sh [DATADIR] [LINES] [RUNS]
#   DATADIR holds ref.fa from ../shared/bench/make-dataset.sh (made there when missing);
#   LINES defaults to 5,000,000; RUNS (hyperfine runs per command) to 2.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data}
lines=${2:-5000000}
runs=${3:-2}
[ -f "$data/ref.fa" ] || "$here/../shared/bench/make-dataset.sh" "$data"
for t in hyperfine bcftools tabix bgzip python3; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vcf-sort-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$data/ref.fa

# Shuffled lines: contigs weighted by length, uniform positions, SNVs and deletions up to 30 bases.
python3 - "$ref.fai" "$lines" > "$work/shuf.vcf" <<'PY'
import sys, random
fai, n = sys.argv[1], int(sys.argv[2])
random.seed(1)
contigs = [l.split('\t')[:2] for l in open(fai)]
names = [c[0] for c in contigs]; lens = [int(c[1]) for c in contigs]
w = sys.stdout.write
w('##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
  '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
  '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
for c, l in contigs: w('##contig=<ID=%s,length=%s>\n' % (c, l))
w('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n')
ch = random.choices(range(len(names)), weights=lens, k=n)
B = 'ACGT'
buf = []
for i in range(n):
    c = ch[i]
    if random.random() < 0.1:
        ref = ''.join(random.choice(B) for _ in range(random.randint(2, 30))); alt = ref[0]
    else:
        ref = random.choice(B); alt = random.choice(B)
    buf.append('%s\t%d\t.\t%s\t%s\t%d\tPASS\tDP=%d\tGT:DP\t0/1:%d\n' % (names[c], random.randrange(1, lens[c] + 1),
               ref, alt, random.randrange(100), random.randrange(200), random.randrange(60)))
    if len(buf) >= 100000:
        w(''.join(buf)); buf = []
w(''.join(buf))
PY

# 16 sorted, indexed pieces (sorted by bcftools, so both sides merge the same files).
grep '^#' "$work/shuf.vcf" > "$work/header.vcf"
grep -v '^#' "$work/shuf.vcf" | awk -v d="$work" '{print > (d "/body" (NR % 16) ".txt")}'
pieces=()
for k in $(seq 0 15); do
  cat "$work/header.vcf" "$work/body$k.txt" | bcftools sort -T "$work" -Oz -o "$work/piece$k.vcf.gz" 2>/dev/null
  tabix -p vcf "$work/piece$k.vcf.gz"
  rm "$work/body$k.txt"
  pieces+=("$work/piece$k.vcf.gz")
done
merge_in=$(printf -- '--in %s ' "${pieces[@]}")

mean() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$@"; }
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }

ours_sort() { echo "$driver -t $1 -r $ref --algo _VcfSort --in $work/shuf.vcf $work/ours.vcf.gz 2>/dev/null"; }
bc_sort() { echo "bcftools sort -T $work -Oz -o $work/bc.vcf.gz $work/shuf.vcf 2>/dev/null && tabix -f -p vcf $work/bc.vcf.gz"; }
ours_merge() { echo "$driver -t $1 -r $ref --algo _VcfSort --merge $merge_in $work/ours-m.vcf.gz 2>/dev/null"; }
bc_merge() { echo "bcftools concat -a -Oz --threads $1 -o $work/bc-m.vcf.gz ${pieces[*]} 2>/dev/null && tabix -f -p vcf $work/bc-m.vcf.gz"; }

printf '%-6s %-8s %10s %10s %8s %12s %12s\n' what threads ours_s bcftools_s ratio ours_peakKB bcf_peakKB
for t in ${BENCH_THREADS:-1 8}; do
  for what in sort merge; do
    a=$(ours_$what $t); b=$(bc_$what $t)
    hyperfine --runs "$runs" --export-json "$work/$what$t.json" "$a" "$b" >&2
    ta=$(mean "$work/$what$t.json" 0); tb=$(mean "$work/$what$t.json" 1)
    printf '%-6s %-8s %10.2f %10.2f %8.2f %12s %12s\n' "$what" "$t" "$ta" "$tb" \
      "$(python3 -c "print($tb/$ta)")" "$(peak "$a")" "$(peak "$b")"
  done
done
