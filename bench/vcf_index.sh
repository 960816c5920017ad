#!/usr/bin/env bash
# VCF indexing (_VcfIndex) against its peers on the all-positions VCF of `bcftools mpileup` over the
# data set's sample (about 5 million records), as wall-time ratios (>1: we are faster):
#   index:   `driver --algo _VcfIndex IN` in place (VCF_INDEX_TYPE 1 linear, 2 interval tree)
#            against htsjdk's IndexFactory.createLinearIndex / createIntervalIndex run in jshell;
#   copy:    `driver -t N --algo _VcfIndex IN OUT.gz` at 1, 2, 4 and 8 threads
#            against `bgzip -@N` followed by `tabix -p vcf`;
#   queries: 10,000 random regions answered by our reader (plain file with its .idx, and our .gz
#            with its .tbi) against `tabix -R` on the bgzip copy (bench/vcf_region_query.cpp),
#            both taking the regions in the order tabix -R takes them (by contig, then start).
# At one thread the copy reads and indexes on one thread while one worker compresses. Our .gz is
# about 1.3% larger than bgzip's: the default level -1 is libdeflate's level 6, while htslib maps
# zlib's default 6 to libdeflate's 7; and the header gets a block of its own, as htslib's VCF
# writers give it.
# Times are medians of RUNS rounds taken in turn (bench/interleave.py, google-benchmark's random
# interleaving for the queries).
#
# usage: bench/vcf_index.sh [DATADIR] [RUNS]
#   DATADIR holds ref.fa and sample1.bam from ../shared/bench/make-dataset.sh (made there when
#   missing, 30x); RUNS defaults to 3. The mpileup VCF is kept in build/bench-cache between runs.
#   VCF_INDEX_ROWS picks the rows (default "index copy queries").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data}
runs=${2:-3}
[ -f "$data/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$data"
for t in bcftools bgzip tabix jshell python3 cmake; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
[ -f /usr/share/java/htsjdk.jar ] || { echo "missing htsjdk (libhtsjdk-java)" >&2; exit 1; }

"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
bdir="$here/build/bench"
[ -f "$bdir/build.ninja" ] || cmake -S "$here" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVATEL_BENCH=ON -DMORVATEL_TESTS=OFF >&2
cmake --build "$bdir" -j "${MORVATEL_JOBS:-$(nproc)}" --target bench_vcf_region_query >&2

# The all-positions VCF, made once per data set.
cache="$here/build/bench-cache"
mkdir -p "$cache"
stamp="$data/sample1.bam $(stat -c '%s %Y' "$data/sample1.bam")"
vcf="$cache/mpileup.vcf"
if [ ! -f "$vcf" ] || [ "$(cat "$vcf.source" 2>/dev/null)" != "$stamp" ]; then
  echo "making the all-positions VCF of $data/sample1.bam (bcftools mpileup)" >&2
  bcftools mpileup -Ov -f "$data/ref.fa" "$data/sample1.bam" -o "$vcf.writing" 2>/dev/null
  mv "$vcf.writing" "$vcf"
  echo "$stamp" > "$vcf.source"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vcf-index-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Each indexer gets its own name for the same data, so that no index lands beside another's file.
for n in ours1 ours2 peer1 peer2 plain; do ln "$vcf" "$work/$n.vcf" 2>/dev/null || cp "$vcf" "$work/$n.vcf"; done
records=$(grep -vc '^#' "$vcf")
echo "input: $vcf, $records records, $(stat -c %s "$vcf") bytes" >&2

cp="/usr/share/java/htsjdk.jar"
for jar in commons-compress snappy-java commons-jexl2 commons-logging ngs-java; do cp="$cp:/usr/share/java/$jar.jar"; done
for k in linear interval; do
  f=$([ $k = linear ] && echo peer1 || echo peer2)
  cat > "$work/$k.jsh" <<JSH
import htsjdk.tribble.index.IndexFactory;
import htsjdk.variant.vcf.VCFCodec;
import java.io.File;
IndexFactory.create${k^}Index(new File("$work/$f.vcf"), new VCFCodec()).write(new File("$work/$f.vcf.idx"));
/exit
JSH
done

median() { python3 "$here/bench/interleave.py" "$runs" "$@" | cut -f1; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[2]) / float(sys.argv[1]):.2f}')" "$1" "$2"; }
row() { printf '%-22s %10s %10s %7s\n' "$@"; }

rows=" ${VCF_INDEX_ROWS:-index copy queries} "
row case ours_s peer_s ratio
[[ $rows == *" index "* ]] && for type in 1 2; do
  k=$([ $type = 1 ] && echo linear || echo interval)
  read -r a b < <(median "env VCF_INDEX_TYPE=$type $driver --algo _VcfIndex $work/ours$type.vcf" \
                         "jshell --class-path $cp $work/$k.jsh" | paste -s -d' ')
  row "index $k vs htsjdk" "$a" "$b" "$(ratio "$a" "$b")"
done
[[ $rows == *" copy "* ]] && for t in 1 2 4 8; do
  read -r a b < <(median "$driver -t $t --algo _VcfIndex $work/plain.vcf $work/ours.vcf.gz" \
                         "bash -c 'bgzip -@$t -c $work/plain.vcf > $work/peer.vcf.gz && tabix -f -p vcf $work/peer.vcf.gz'" \
                  | paste -s -d' ')
  row "copy .gz -t $t vs bgzip" "$a" "$b" "$(ratio "$a" "$b")"
done
[[ $rows == *" copy "* ]] && echo "sizes: ours.vcf.gz $(stat -c %s "$work/ours.vcf.gz"), bgzip $(stat -c %s "$work/peer.vcf.gz")" >&2

[[ $rows == *" queries "* ]] || exit 0
if [ ! -f "$work/ours.vcf.gz" ]; then  # the copy rows were skipped
  "$driver" -t "$(nproc)" --algo _VcfIndex "$work/plain.vcf" "$work/ours.vcf.gz" 2>/dev/null
  bgzip -@"$(nproc)" -c "$work/plain.vcf" > "$work/peer.vcf.gz" && tabix -f -p vcf "$work/peer.vcf.gz"
fi
# 10,000 regions of 1 to 500 bases, contigs weighted by length, in random order.
python3 - "$data/ref.fa.fai" > "$work/regions.txt" <<'PY'
import random, sys
random.seed(3)
contigs = [l.split('\t')[:2] for l in open(sys.argv[1])]
names = [c[0] for c in contigs]; lens = [int(c[1]) for c in contigs]
for i in random.choices(range(len(names)), weights=lens, k=10000):
    s = random.randint(1, lens[i]); print(f"{names[i]}\t{s}\t{min(lens[i], s + random.randint(0, 499))}")
PY
"$driver" --algo _VcfIndex "$work/plain.vcf" 2>/dev/null
VCF_QUERY_REGIONS="$work/regions.txt" VCF_QUERY_PLAIN="$work/plain.vcf" VCF_QUERY_OURS_GZ="$work/ours.vcf.gz" \
  VCF_QUERY_PEER_GZ="$work/peer.vcf.gz" \
  "$bdir/bench/bench_vcf_region_query" --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_report_aggregates_only=true > "$work/query.json"
python3 - "$work/query.json" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["benchmarks"]
# One round gives no aggregates: its single row is the median.
want = "median" if any(b.get("aggregate_name") == "median" for b in rows) else None
med = {b["run_name"].split("/")[0]: b["real_time"] / 1000 for b in rows if b.get("aggregate_name") == want}
peer = med["BM_QueryTabix"]
for name, label in (("BM_QueryPlain", "queries plain .idx"), ("BM_QueryGz", "queries .gz .tbi")):
    print(f"{label + ' vs tabix':<22} {med[name]:>10.4f} {peer:>10.4f} {peer / med[name]:>7.2f}")
PY
