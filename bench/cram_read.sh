#!/usr/bin/env bash
# Reading a CRAM: a full pass through the read source (_ReadStat) against a full decode by samtools
# (`samtools view -c` and `samtools view -u -o /dev/null`, both decode every field of every record
# in samtools 1.16), on samtools' default CRAM of the data set read with the same reference file,
# at 1 and 4 threads: median wall time (bench/interleave.py), wall-time ratios driver / samtools
# (<1: we are faster) and the peak memory of each.
#
# Like with like: the driver pads its heap (mallopt M_TOP_PAD, 16 MiB), samtools runs with glibc's
# defaults, which on this kind of machine hand memory back to the system after nearly every
# container and take it again for the next: page faults then cost samtools 3-6x its decoding time
# (6.5 s instead of 1.1 s at one thread on the 30x set). The "samtools" columns therefore give
# samtools the same padding (GLIBC_TUNABLES=glibc.malloc.top_pad=16777216); the "as shipped"
# column is samtools with glibc's defaults, the figure this script printed before (then as a 2.7x
# lead for us). Both sides must count the same records, or the benchmark stops.
#
# usage: bench/cram_read.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made there when
#   missing; /work/data/ds is used when it exists and no DATADIR is given). CRAM_READ_RUNS rounds
#   (default 5), CRAM_READ_THREADS the thread counts (default "1 4").
set -euo pipefail
bench_name=cramread
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${CRAM_READ_RUNS:-5}
cram=$work/sample1.cram
samtools view -C -T "$ref" -o "$cram" "$bam"
samtools index "$cram"
pad="env GLIBC_TUNABLES=glibc.malloc.top_pad=16777216"

# Same records on both sides: our per-contig counts add up to samtools' count.
"$driver" -t 4 -r "$ref" -i "$cram" --algo _ReadStat "$work/check.tsv" 2>/dev/null
ours=$(awk -F'\t' '{n += $2} END {print n}' "$work/check.tsv")
theirs=$(samtools view -c -T "$ref" "$cram")
[ "$ours" = "$theirs" ] || { echo "driver read $ours records, samtools $theirs" >&2; exit 1; }

# Peak resident memory (kB) of one run of a command.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

printf "threads\tdriver_s\tview_c_s\tratio_view_c\tview_u_s\tratio_view_u\tview_c_as_shipped_s\tratio_as_shipped\tdriver_kb\tview_c_kb\tview_u_kb\n"
for t in ${CRAM_READ_THREADS:-1 4}; do
  # samtools -@ N adds N decoding threads to its main thread: -@ 0 is one thread, like -t 1.
  at=$((t > 1 ? t : 0))
  cmds=("$driver -t $t -r $ref -i $cram --algo _ReadStat $work/o.tsv"
        "$pad samtools view -c -@ $at -T $ref $cram"
        "$pad samtools view -u -o /dev/null -@ $at -T $ref $cram"
        "samtools view -c -@ $at -T $ref $cram")
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "${cmds[@]}" | cut -f1)
  d=${med[0]}; c=${med[1]}; u=${med[2]}; s=${med[3]}
  dm=$(peak $driver -t $t -r "$ref" -i "$cram" --algo _ReadStat "$work/o.tsv")
  cm=$(peak $pad samtools view -c -@ $at -T "$ref" "$cram")
  um=$(peak $pad samtools view -u -o /dev/null -@ $at -T "$ref" "$cram")
  printf "%s\t%.3f\t%.3f\t%s\t%.3f\t%s\t%.3f\t%s\t%s\t%s\t%s\n" "$t" "$d" "$c" "$(ratio "$d" "$c")" \
    "$u" "$(ratio "$d" "$u")" "$s" "$(ratio "$d" "$s")" "$dm" "$cm" "$um"
done
