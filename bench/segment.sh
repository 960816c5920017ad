#!/usr/bin/env bash
# Circular binary segmentation: the hidden _Segment algo against DNAcopy's segment() (R) on the same
# signals, 50,000 and 200,000 probes over two contigs with 0, 20 and 200 planted level changes
# (noise SD 0.3, fixed seed), default settings.
#
# What is compared is the segmentation alone, the stopping-boundary table apart:
#   ours: the sum of the driver's per-contig lines ("contig ... segmented ... (T s)"), which time
#         the segmentation of each contig after the signal is read, smoothed and the table built;
#   R:    segment() on the smoothed CNA object (DNAcopy uses its stored default table).
# Each case runs R once and the driver at -t 1 and -t 8 per round; rounds are interleaved and the
# medians of ROUNDS (default 3) are printed, with the whole driver run's wall time and peak memory
# beside them. The target holds for a case when our median is below R's at both thread counts.
# The segment tables of -t 1 and -t 8 must be byte-identical; the script fails otherwise.
# The machine may be shared: print `uptime` with the figures.
#
# usage: bench/segment.sh [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
command -v Rscript >/dev/null || { echo "missing tool: Rscript" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/segment-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

cat > "$work/time_segment.R" <<'R'
a <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(DNAcopy))
d <- read.table(a[1], sep = "\t", colClasses = c("character", "numeric", "numeric"))
set.seed(25)
sm <- smooth.CNA(CNA(d[[3]], d[[1]], d[[2]], data.type = "logratio", sampleid = "s"))
t0 <- proc.time()[["elapsed"]]
s <- segment(sm, verbose = 0)
cat(sprintf("%.3f %d\n", proc.time()[["elapsed"]] - t0, nrow(s$output)))
R

cases=()
for n in 50000 200000; do
  for changes in 0 20 200; do
    sig="$work/sig_${n}_${changes}.tsv"
    /usr/bin/python3 - "$n" "$changes" "$sig" <<'PY'
import random, sys
n, changes, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
random.seed(n + changes)
with open(out, "w") as f:
    for name, m in (("chr1", n // 2), ("chr2", n - n // 2)):
        x = [random.gauss(0, 0.3) for _ in range(m)]
        for _ in range(changes // 2):
            a = random.randrange(m)
            d = random.choice((-1, -0.6, 0.6, 1))
            for i in range(a, min(m, a + random.randrange(5, 2000))):
                x[i] += d
        f.writelines("%s\t%d\t%.6f\n" % (name, 1000 + 100 * i, v) for i, v in enumerate(x))
PY
    cases+=("${n}_${changes}")
  done
done

# One driver run: "segmentation-seconds wall-seconds peak-MB segments" on one line.
ours() {
  local sig=$1 threads=$2 out=$3
  /usr/bin/time -v -o "$work/time.txt" "$driver" -t "$threads" --algo _Segment --signal "$sig" "$out" \
    >"$work/log.txt" 2>&1 || { cat "$work/log.txt" >&2; exit 1; }
  local seg; seg=$(sed -n 's/.* segmented: .*(\([0-9.]*\) s)$/\1/p' "$work/log.txt" | awk '{ s += $1 } END { printf "%.3f", s }')
  local wall; wall=$(awk -F': ' '/Elapsed/ { n = split($2, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; print s }' "$work/time.txt")
  local mem; mem=$(awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")
  echo "$seg $wall $mem $(wc -l < "$out.log2")"
}

for r in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    sig="$work/sig_$c.tsv"
    env LC_COLLATE=C Rscript "$work/time_segment.R" "$sig" >> "$work/r_$c"
    ours "$sig" 1 "$work/t1_$c.seg" >> "$work/t1_$c"
    ours "$sig" 8 "$work/t8_$c.seg" >> "$work/t8_$c"
    cmp -s "$work/t1_$c.seg" "$work/t8_$c.seg" && cmp -s "$work/t1_$c.seg.log2" "$work/t8_$c.seg.log2" ||
      { echo "case $c: the segment tables of -t 1 and -t 8 differ" >&2; exit 1; }
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "%-16s %9s %9s %9s %8s %8s %11s %11s %8s %9s  %s\n" "probes_changes" "R seg s" "ours -t1" "ours -t8" \
  "t1/R" "t8/R" "run -t1 s" "run -t8 s" "peak MB" "segments" "target"
held=0
for c in "${cases[@]}"; do
  rs=$(cut -d' ' -f1 "$work/r_$c" | median)
  o1=$(cut -d' ' -f1 "$work/t1_$c" | median); o8=$(cut -d' ' -f1 "$work/t8_$c" | median)
  w1=$(cut -d' ' -f2 "$work/t1_$c" | median); w8=$(cut -d' ' -f2 "$work/t8_$c" | median)
  mem=$(cut -d' ' -f3 "$work/t8_$c" | sort -g | tail -1)
  segs="$(head -1 "$work/t1_$c" | cut -d' ' -f4)/$(head -1 "$work/r_$c" | cut -d' ' -f2)"
  verdict=$(awk -v a="$o1" -v b="$o8" -v r="$rs" 'BEGIN { print (a < r && b < r) ? "holds" : "NOT MET" }')
  [ "$verdict" = holds ] && held=$((held + 1))
  awk -v c="$c" -v r="$rs" -v a="$o1" -v b="$o8" -v w1="$w1" -v w8="$w8" -v m="$mem" -v s="$segs" -v v="$verdict" \
    'BEGIN { printf "%-16s %9.3f %9.3f %9.3f %8.2f %8.2f %11.2f %11.2f %8s %9s  %s\n", c, r, a, b, a / r, b / r, w1, w8, m, s, v }'
done
echo "target (our segmentation faster than R's segment() at -t 1 and -t 8) holds in $held of ${#cases[@]} cases;" \
  "medians of $rounds interleaved rounds; segments: ours/R"
uptime
