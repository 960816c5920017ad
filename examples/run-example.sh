#!/usr/bin/env bash
# Runs the example job with the given driver binary: the Copylane algo reads the small bundled BAM
# file (three contigs, read pairs and unmapped pairs) in parallel shards on two threads and writes
# it back as one coordinate-sorted BAM file with its .bai index. samtools checks the result: the
# file must be complete (quickcheck), hold the same records as the input and agree with its index.
set -euo pipefail
driver=${1:?usage: run-example.sh <driver>}
here=$(cd "$(dirname "$0")/.." && pwd)
ref="$here/tests/data/bam/ref.fa"
bam="$here/tests/data/bam/sample.bam"
work=$(mktemp -d "${TMPDIR:-/tmp}/morvatel-example.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$driver" --version
"$driver" -t 2 -r "$ref" -i "$bam" --algo Copylane "$work/out.bam"

samtools quickcheck -v "$work/out.bam"
# The records, without the PG tags the copy drops, and the per-contig counts through the index.
strip_pg() { samtools view "$1" | sed 's/\tPG:Z:[^\t]*//'; }
if ! cmp -s <(strip_pg "$bam") <(strip_pg "$work/out.bam"); then
    echo "out.bam does not hold the records of $bam" >&2
    exit 1
fi
samtools idxstats "$work/out.bam"
samtools view -H "$work/out.bam" | grep '^@PG.*ID:morvatel-Copylane'
echo "example run finished: $(samtools view -c "$work/out.bam") records copied"
