#!/usr/bin/env bash
# Local assembly over 300-base intervals around truth variants of a data set, with the hidden
# _AssembleRegions algo (read-threading assembly, trimming, events as sites-only VCF), against
# bcftools mpileup | call -mv on the same intervals:
#   - recall of the truth alleles (both sides and the truth normalised with bcftools norm -f -m -any);
#   - same output bytes at -t 1 and -t 8;
#   - microseconds per region (median, 99th percentile, worst) from a run with one region per
#     shard, and the assembler's timer breakdown;
#   - whole-run wall time beside bcftools' (hyperfine).
# Then the same timing on tandem-repeat intervals (300 bases around the first REPEATS runs of a
# unit of 1-6 bases repeated at least three times to 12 bases or more).
#
# usage: bench/assembly_regions.sh [DATADIR] [VARIANTS] [REPEATS] [THREADS]
#   DATADIR from ../shared/bench/make-dataset.sh (made there when missing); defaults 1000, 100, 8.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data}
nvar=${2:-1000}
nrep=${3:-100}
threads=${4:-8}
[ -f "$data/ref.fa" ] || "$here/../shared/bench/make-dataset.sh" "$data"
for t in bcftools tabix hyperfine python3; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/assembly-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$data/ref.fa
bam=$(ls "$data"/*.bam | head -1)
truth=$data/truth.vcf.gz

# Intervals: 300 bases around every k-th truth variant (spread over the genome), merged.
total=$(bcftools view -H "$truth" | wc -l)
step=$(( total / nvar )); [ "$step" -ge 1 ] || step=1
bcftools view -H "$truth" | awk -v s="$step" -v n="$nvar" 'NR % s == 0 && c < n { c++;
    b = $2 - 151; if (b < 0) b = 0; print $1 "\t" b "\t" $2 + 149 }' |
  sort -k1,1 -k2,2n | awk 'BEGIN{OFS="\t"} $1 == c && $2 <= e { if ($3 > e) e = $3; next }
    { if (c != "") print c, s, e; c = $1; s = $2; e = $3 } END { if (c != "") print c, s, e }' > "$work/regions.bed"
echo "regions: $(wc -l < "$work/regions.bed") (around $nvar truth variants)"

"$driver" -t 1 -r "$ref" -i "$bam" --interval "$work/regions.bed" --algo _AssembleRegions "$work/t1.vcf.gz" 2>"$work/t1.log"
"$driver" -t "$threads" -r "$ref" -i "$bam" --interval "$work/regions.bed" --algo _AssembleRegions "$work/t8.vcf.gz" 2>/dev/null
if cmp -s <(zcat "$work/t1.vcf.gz") <(zcat "$work/t8.vcf.gz"); then echo "same bytes at -t 1 and -t $threads"
else echo "OUTPUT DIFFERS between -t 1 and -t $threads"; fi

bcftools mpileup -f "$ref" -R "$work/regions.bed" "$bam" 2>/dev/null | bcftools call -mv -Oz -o "$work/bcf.vcf.gz" 2>/dev/null
norm() { bcftools norm -f "$ref" -m -any "$1" 2>/dev/null | bcftools view -H | awk '{print $1":"$2":"$4":"$5}' | sort -u; }
bcftools view -R "$work/regions.bed" "$truth" -Oz -o "$work/truth.vcf.gz" 2>/dev/null
norm "$work/truth.vcf.gz" > "$work/truth.txt"
norm "$work/t1.vcf.gz" > "$work/ours.txt"
norm "$work/bcf.vcf.gz" > "$work/bcf.txt"
t=$(wc -l < "$work/truth.txt")
ours=$(comm -12 "$work/truth.txt" "$work/ours.txt" | wc -l)
theirs=$(comm -12 "$work/truth.txt" "$work/bcf.txt" | wc -l)
echo "truth alleles $t: recall ours $ours ($(awk -v a=$ours -v b=$t 'BEGIN{printf "%.3f", a/b}')), bcftools $theirs ($(awk -v a=$theirs -v b=$t 'BEGIN{printf "%.3f", a/b}')); candidate events ours $(wc -l < "$work/ours.txt"), bcftools calls $(wc -l < "$work/bcf.txt")"

# Per-region times: one region per shard, and the shard timings from the progress lines are not
# per region, so time the regions one by one through the timer "assemble_region" instead: its
# total over the run divided by the calls gives the mean; the distribution comes from runs of
# single regions.
per_region() {  # BED -> µs per region (median, p99, worst) over single-region runs of the first 200
  head -200 "$1" | while read -r c s e; do
    printf '%s\t%s\t%s\n' "$c" "$s" "$e" > "$work/one.bed"
    "$driver" -t 1 -r "$ref" -i "$bam" --interval "$work/one.bed" --algo _AssembleRegions "$work/one.vcf.gz" 2>&1 |
      awk '/^"?assemble_region"?:/ { split($0, a, " real"); n = split(a[1], w, " "); print w[n] * 1e6 }'
  done | sort -n | awk '{ v[NR] = $1 }
    END { if (NR) { p = int(NR * 0.99); if (p < 1) p = 1
          printf "median %.0f us, p99 %.0f us, worst %.0f us over %d regions\n", v[int((NR + 1) / 2)], v[p], v[NR], NR } }'
}
echo "per region (truth intervals): $(per_region "$work/regions.bed")"
echo "timer breakdown (-t 1 over all truth intervals):"
grep -E '^"?(assemble|assemble_region|checkGraph|findHaplotype|assemble_[a-zA-Z_0-9]+)"?:' "$work/t1.log" | sed 's/^/  /'

hyperfine -r 3 --export-json "$work/h.json" \
  "$driver -t $threads -r $ref -i $bam --interval $work/regions.bed --algo _AssembleRegions $work/h.vcf.gz" \
  "bcftools mpileup -f $ref -R $work/regions.bed $bam 2>/dev/null | bcftools call -mv -Oz -o $work/hb.vcf.gz" >/dev/null 2>&1
python3 - "$work/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("whole run: ours %.2fs, bcftools %.2fs" % (r[0]["median"], r[1]["median"]))
PY

# Tandem repeats of the reference.
python3 - "$ref" "$nrep" > "$work/repeats.bed" <<'PY'
import re, sys
name, seq, out, want = None, [], [], int(sys.argv[2])
def scan(name, s):
    for m in re.finditer(r"(([ACGT]{1,6}?)\2{2,})", s):
        if len(m.group(1)) >= 12 and m.start() >= 150:
            out.append((name, m.start() - 150 + len(m.group(1)) // 2))
            if len(out) >= want: return True
    return False
for line in open(sys.argv[1]):
    if line.startswith(">"):
        if name and scan(name, "".join(seq)): break
        name, seq = line[1:].split()[0], []
    else:
        seq.append(line.strip())
else:
    if name: scan(name, "".join(seq))
for n, s in out[:want]:
    print("%s\t%d\t%d" % (n, s, s + 300))
PY
echo "per region (tandem repeats, $(wc -l < "$work/repeats.bed") intervals): $(per_region "$work/repeats.bed")"
