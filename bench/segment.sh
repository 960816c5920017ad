#!/usr/bin/env bash
# Circular binary segmentation: the hidden _Segment algo against DNAcopy's segment() (R) on the same
# signals, 50,000 and 200,000 probes over two contigs with 0, 20 and 200 planted level changes
# (noise SD 0.3, fixed seed), default settings. DNAcopy's stopping-boundary table is built apart
# first and timed on its own (getbdry); the R timing of segment() excludes reading the table and
# the smoothing. Our side is the whole driver run (boundary table, smoothing, segmentation,
# calls, outputs). Wall time and peak memory (/usr/bin/time -v), and our time over theirs.
# The machine may be shared: the figures are rough.
#
# usage: bench/segment.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
command -v Rscript >/dev/null || { echo "missing tool: Rscript" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/segment-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

measure() {
  local label=$1; shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; exit 1; }
  wall=$(awk -F': ' '/Elapsed/ { n = split($2, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; print s }' "$work/time.txt")
  local mem; mem=$(awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")
  printf "%-44s %8.2f s %7s MB\n" "$label" "$wall" "$mem"
}

cat > "$work/time_segment.R" <<'R'
a <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(DNAcopy))
d <- read.table(a[1], sep = "\t", colClasses = c("character", "numeric", "numeric"))
t0 <- proc.time()[["elapsed"]]
invisible(getbdry(0.05, 10000, 101))
cat(sprintf("R getbdry (table alone): %.2f s\n", proc.time()[["elapsed"]] - t0))
set.seed(25)
sm <- smooth.CNA(CNA(d[[3]], d[[1]], d[[2]], data.type = "logratio", sampleid = "s"))
t0 <- proc.time()[["elapsed"]]
s <- segment(sm, verbose = 0)
cat(sprintf("R segment(): %.2f s, %d segments\n", proc.time()[["elapsed"]] - t0, nrow(s$output)))
R

for n in 50000 200000; do
  for changes in 0 20 200; do
    python3 - "$n" "$changes" "$work/sig.tsv" <<'PY'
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
    echo "== $n probes, $changes changes"
    measure "driver _Segment" "$driver" --algo _Segment --signal "$work/sig.tsv" "$work/out.seg"; ours=$wall
    grep -h "segmented" "$work/out.txt" | sed 's/^/  /'
    measure "Rscript DNAcopy (read, table, smooth, segment)" env LC_COLLATE=C Rscript "$work/time_segment.R" "$work/sig.tsv"
    sed 's/^/  /' "$work/out.txt"
    awk -v a="$ours" -v b="$wall" 'BEGIN { printf "  ours / whole R run: %.2f\n", a / b }'
  done
done
