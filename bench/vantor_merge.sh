#!/usr/bin/env bash
# Vantor's final merge against bcftools, at 1 and 8 threads: wall time (hyperfine) and peak memory
# (/usr/bin/time), with the ratio bcftools / ours (>1: we are faster).
#   ours:     mergeVantorCalls (bench/vantor_merge.cpp): SV records PASS or "." only, masks of 1000
#             bases, small variants streamed, the output with its tabix index;
#   bcftools: bcftools concat -a --threads N of the two indexed inputs | bcftools sort -Oz,
#             then tabix -p vcf (it neither filters nor masks: the cheaper job).
# Inputs made here over the contigs of a human genome (GRCh38 lengths of chr1-22 and X; the merge
# reads no reference bases, so the small data set's few short contigs would only make every small
# variant fall under some mask): SMALL sorted small variants (SNVs and deletions up to 30 bases)
# and SVS structural variants (DEL/DUP/INV from 150 bases to 50 kb, a quarter IMPRECISE with
# CIPOS/CIEND, a tenth filtered q30), both BGZF with tabix indexes.
#
# usage: bench/vantor_merge.sh [SMALL] [SVS] [RUNS]
#   SMALL defaults to 1,000,000, SVS to 10,000, RUNS (hyperfine runs per command) to 3.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
small=${1:-1000000}
svs=${2:-10000}
runs=${3:-3}
for t in hyperfine bcftools tabix bgzip python3; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing tool: /usr/bin/time" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-merge-bench.XXXXXX")
[ -n "${VANTOR_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
bdir="$here/build/bench"
[ -f "$bdir/build.ninja" ] || cmake -S "$here" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVATEL_BENCH=ON -DMORVATEL_TESTS=OFF >&2
cmake --build "$bdir" -j "${MORVATEL_JOBS:-$(nproc)}" --target bench_vantor_merge >&2
bin=$bdir/bench/bench_vantor_merge

python3 - "$small" "$svs" "$work" <<'PY'
import sys, random
nsmall, nsv, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
random.seed(7)
lens = [248956422, 242193529, 198295559, 190214555, 181538259, 170805979, 159345973, 145138636, 138394717,
        133797422, 135086622, 133275309, 114364328, 107043718, 101991189, 90338345, 83257441, 80373285,
        58617616, 64444167, 46709983, 50818468, 156040895]
names = ['chr%d' % i for i in range(1, 23)] + ['chrX']
contigs = list(zip(names, lens))
head = ('##fileformat=VCFv4.2\n##FILTER=<ID=PASS,Description="All filters passed">\n'
        '##FILTER=<ID=q30,Description="Score below 30">\n'
        '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
        '##INFO=<ID=TLOD,Number=1,Type=Float,Description="Tumour LOD">\n'
        '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">\n'
        '##INFO=<ID=END,Number=1,Type=Integer,Description="End position">\n'
        '##INFO=<ID=SVLEN,Number=.,Type=Integer,Description="Length">\n'
        '##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description="Imprecise structural variation">\n'
        '##INFO=<ID=CIPOS,Number=2,Type=Integer,Description="Confidence interval around POS">\n'
        '##INFO=<ID=CIEND,Number=2,Type=Integer,Description="Confidence interval around END">\n'
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
        '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
head += ''.join('##contig=<ID=%s,length=%s>\n' % (c, l) for c, l in contigs)
head += '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n'
B = 'ACGT'
def sample(n):
    ch = random.choices(range(len(names)), weights=lens, k=n)
    pts = sorted((c, random.randrange(1, lens[c] - 60000)) for c in ch)
    return pts
with open(work + '/small.vcf', 'w') as f:
    f.write(head)
    buf = []
    for c, p in sample(nsmall):
        if random.random() < 0.1:
            ref = ''.join(random.choice(B) for _ in range(random.randint(2, 30))); alt = ref[0]
        else:
            ref = random.choice(B); alt = random.choice(B.replace(ref, ''))
        buf.append('%s\t%d\t.\t%s\t%s\t%d\tPASS\tDP=%d;TLOD=%.2f\tGT:AD\t0/1:%d,%d\t0/0:%d,0\n' % (
            names[c], p, ref, alt, random.randrange(100), random.randrange(200), random.random() * 50,
            random.randrange(60), random.randrange(30), random.randrange(60)))
        if len(buf) >= 100000:
            f.write(''.join(buf)); buf = []
    f.write(''.join(buf))
with open(work + '/sv.vcf', 'w') as f:
    f.write(head)
    for c, p in sample(nsv):
        t = random.choice(['DEL', 'DUP', 'INV'])
        ln = random.randint(150, 50000)
        filt = 'q30' if random.random() < 0.1 else 'PASS'
        ci = ';IMPRECISE;CIPOS=-100,100;CIEND=-100,100' if random.random() < 0.25 else ''
        f.write('%s\t%d\t.\tN\t<%s>\t%d\t%s\tSVTYPE=%s;SVLEN=%d;END=%d%s\tGT:AD\t./.:%d,%d\t./.:.,.\n' % (
            names[c], p, t, random.randrange(100), filt, t, ln, p + ln, ci, random.randrange(40), random.randrange(40)))
PY
bgzip -@4 "$work/small.vcf" && tabix -p vcf "$work/small.vcf.gz"
bgzip -@4 "$work/sv.vcf" && tabix -p vcf "$work/sv.vcf.gz"

mean() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$@"; }
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
export VANTOR_BENCH_SMALL=$work/small.vcf.gz VANTOR_BENCH_SV=$work/sv.vcf.gz VANTOR_BENCH_OUT=$work/ours.vcf.gz
# Both sides must have run: a failed command would time as a fast one.
"$bin" --benchmark_filter='FinalMerge/1/' >&2
[ -s "$work/ours.vcf.gz" ] && [ -s "$work/ours.vcf.gz.tbi" ] || { echo "the final merge wrote no output" >&2; exit 1; }

ours() { echo "$bin --benchmark_filter='FinalMerge/$1/' >/dev/null 2>&1"; }
theirs() {
  echo "bcftools concat -a --threads $1 -Ou $work/small.vcf.gz $work/sv.vcf.gz 2>/dev/null |" \
       "bcftools sort -T $work -Oz -o $work/bc.vcf.gz 2>/dev/null && tabix -f -p vcf $work/bc.vcf.gz"
}

printf '%-8s %10s %10s %8s %12s %12s\n' threads ours_s bcftools_s ratio ours_peakKB bcf_peakKB
for t in ${BENCH_THREADS:-1 8}; do
  a=$(ours $t); b=$(theirs $t)
  hyperfine --runs "$runs" --export-json "$work/m$t.json" "$a" "$b" >&2
  ta=$(mean "$work/m$t.json" 0); tb=$(mean "$work/m$t.json" 1)
  printf '%-8s %10.2f %10.2f %8.2f %12s %12s\n' "$t" "$ta" "$tb" "$(python3 -c "print($tb/$ta)")" \
    "$(peak "$a")" "$(peak "$b")"
done
# What the two wrote: ours drops the masked small variants and the filtered SVs.
echo "records: ours $(bgzip -dc "$work/ours.vcf.gz" | grep -vc '^#')," \
     "bcftools $(bgzip -dc "$work/bc.vcf.gz" | grep -vc '^#')"
