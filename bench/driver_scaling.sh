#!/usr/bin/env bash
# Scaling of a CPU-bound algo through the whole driver: the hidden _SpinWork algo (a fixed amount
# of integer work per base of every window, no I/O) over a reference-only walk, at 1, 2, 4 and 8
# threads; prints wall time, speed-up against 1 thread and parallel efficiency. The checksum the
# algo writes must be the same at every thread count (no shard lost or walked twice).
#
# usage: bench/driver_scaling.sh [MEGABASES] [WORK]
#   MEGABASES: size of the walked genome (default 200, as 4 contigs); WORK: mixing rounds per base
#   (default 16). On a machine shared with other jobs the speed-ups say as much about the
#   neighbours as about the engine: compare with `uptime`.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-200}
work=${2:-16}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/driver-scaling.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

# The walk never reads bases: the FASTA holds a few per contig, its index gives the lengths.
python3 - "$tmp/ref.fa" "$mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
lens = [mb * 1000000 * w // 10 for w in (4, 3, 2, 1)]
off = 0
with open(path, "w") as fa, open(path + ".fai", "w") as fai:
    for i, n in enumerate(lens):
        h = ">c%d\n" % (i + 1)
        off += len(h)
        fa.write(h + "ACGT\n")
        fai.write("c%d\t%d\t%d\t4\t5\n" % (i + 1, n, off))
        off += 5
PY

mean() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
printf "threads\twall_s\tspeedup\tefficiency\n"
base=""
sum=""
for t in 1 2 4 8; do
  hyperfine -N --warmup 1 --runs 3 --export-json "$tmp/r$t.json" \
    "$driver -t $t -r $tmp/ref.fa --algo _SpinWork --work $work $tmp/out$t.txt" >&2
  s=$(cut -d' ' -f3 "$tmp/out$t.txt")
  if [ -z "$sum" ]; then sum=$s; elif [ "$s" != "$sum" ]; then echo "checksum differs at -t $t" >&2; exit 1; fi
  m=$(mean "$tmp/r$t.json")
  [ -z "$base" ] && base=$m
  printf "%s\t%.3f\t%.2f\t%.2f\n" "$t" "$m" "$(python3 -c "print($base/$m)")" "$(python3 -c "print($base/$m/$t)")"
done
