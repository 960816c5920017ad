#!/usr/bin/env bash
# CNV calling against `cnvkit batch` on the copy-number set of tests/data/cnv/make-cnv-set.sh (made
# there when missing), at -t 1 and -t THREADS (cnvkit -p 1 and -p THREADS), runs taken in turn:
#   - calling run: `driver --algo CNV --pon pon.h5 out.seg` on the tumour against `cnvkit batch
#     tumour.bam -r ref.cnn` (both panels made beforehand from the six normals, not timed);
#   - whole run: panel creation from the six normals then the calling run, against `cnvkit batch
#     tumour.bam --normal n1..n6.bam --targets t.bed --fasta ref.fa`;
#   - median and fastest wall time over ROUNDS rounds and the largest peak memory (/usr/bin/time:
#     the largest single process, so cnvkit's parallel workers are not added up), our median over
#     theirs;
#   - our segment table at -t 1 and -t THREADS compared byte for byte;
#   - per planted region: our call and bounds, those of cnvkit's CBS segments (`cnvkit call` of
#     batch's .cns) and batch's own calls (tests/algo/cnv/cnvkit_compare.py).
# The machine may be shared: the load average is printed before and after.
#
# usage: bench/cnv_calling.sh [CNVDIR] [THREADS] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-cnv}
threads=${2:-8}
rounds=${3:-3}
[ -f "$data/tumour.bam.bai" ] || "$here/tests/data/cnv/make-cnv-set.sh" "$data" --threads "$threads"
for t in cnvkit Rscript; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }; done
[ -x /usr/bin/time ] || { echo "missing tool: /usr/bin/time" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/cnv-calling-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$data/ref.fa
normals=("$data"/n[1-6].bam)
ins=(); for n in "${normals[@]}"; do ins+=(-i "$n"); done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores available to this run, $(getconf _NPROCESSORS_ONLN) online"
echo "set: $data, $(wc -l < "$data/t.bed") targets, $(wc -l < "$data/truth.bed") planted changes"

# The panels the calling runs read.
"$driver" -t "$threads" -r "$ref" "${ins[@]}" --algo CNV --target "$data/t.bed" --create_pon "$work/pon.h5" \
  >"$work/prep.log" 2>&1 || { cat "$work/prep.log" >&2; exit 1; }
cnvkit batch --normal "${normals[@]}" --targets "$data/t.bed" --fasta "$ref" -p "$threads" \
  --output-reference "$work/ref.cnn" --output-dir "$work/prep" >"$work/prep.log" 2>&1 ||
  { cat "$work/prep.log" >&2; exit 1; }

# Each case is a label and a command line run through bash; timings go to $work/times/<case>.
cases=() cmds=()
add() { cases+=("$1"); cmds+=("$2"); }
for t in 1 "$threads"; do
  add "driver CNV calling -t $t" \
    "'$driver' -t $t -r '$ref' -i '$data/tumour.bam' --algo CNV --pon '$work/pon.h5' '$work/call$t.seg'"
  add "cnvkit batch -r ref.cnn -p $t" \
    "rm -rf '$work/ckc$t' && cnvkit batch '$data/tumour.bam' -r '$work/ref.cnn' -p $t -d '$work/ckc$t'"
  add "driver CNV panel + calling -t $t" \
    "'$driver' -t $t -r '$ref' ${ins[*]} --algo CNV --target '$data/t.bed' --create_pon '$work/wpon$t.h5' &&
     '$driver' -t $t -r '$ref' -i '$data/tumour.bam' --algo CNV --pon '$work/wpon$t.h5' '$work/whole$t.seg'"
  add "cnvkit batch --normal x6 -p $t" \
    "rm -rf '$work/ckw$t' && cnvkit batch '$data/tumour.bam' --normal ${normals[*]} --targets '$data/t.bed' \
     --fasta '$ref' -p $t --output-reference '$work/ckw$t/ref.cnn' -d '$work/ckw$t'"
done
mkdir -p "$work/times"
for ((r = 1; r <= rounds; r++)); do
  for i in "${!cases[@]}"; do
    /usr/bin/time -f "%e %M" -o "$work/time.txt" bash -c "${cmds[$i]}" >"$work/run.log" 2>&1 ||
      { cat "$work/run.log" >&2; echo "failed: ${cases[$i]}" >&2; exit 1; }
    cat "$work/time.txt" >> "$work/times/$i"
  done
done

echo "== wall time over $rounds rounds (median, fastest) and peak memory"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for i in "${!cases[@]}"; do
  med=$(cut -d' ' -f1 "$work/times/$i" | median)
  fast=$(cut -d' ' -f1 "$work/times/$i" | sort -n | head -1)
  mem=$(cut -d' ' -f2 "$work/times/$i" | sort -n | tail -1)
  printf "%-36s %8.2f s %8.2f s %7.0f MB\n" "${cases[$i]}" "$med" "$fast" "$((mem / 1024))"
  if ((i % 2)); then awk -v a="$prev" -v b="$med" 'BEGIN { printf "  ours / theirs: %.2f\n", a / b }'; fi
  prev=$med
done
cmp -s "$work/call1.seg" "$work/call$threads.seg" && echo "same segment table at -t 1 and -t $threads" ||
  echo "SEGMENT TABLES DIFFER by threads"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== planted regions (our -t $threads calling run; cnvkit batch with the six normals, -p $threads)"
cnvkit call "$work/ckw$threads/tumour.cns" -o "$work/segments.call.cns" >/dev/null 2>&1
/usr/bin/python3 "$here/tests/algo/cnv/cnvkit_compare.py" "$data/truth.bed" "$data/t.bed" "$work/whole$threads.seg" \
  "$work/segments.call.cns" "$work/ckw$threads/tumour.call.cns" --check || true
