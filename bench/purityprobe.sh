#!/usr/bin/env bash
# Purityprobe on mixes of two individuals (sampleB's reads at f = 0, 1, 2, 5 and 10% in sampleA's,
# made by tests/algo/zadu/make_purity_mixes.sh), at COVERAGE (default 30).
#
# 1. Estimates: each mix is run as a user would (-t 8, --base_report); the estimate must lie within
#    max(0.3, 0.1 x f) points of f / 0.98 (the model expects the contaminant to show the major
#    allele with probability 0.98) and f / 0.98 inside [low, high] widened by one grid step; at
#    f = 0 the estimate is at most 0.3. One line per mix with PASS or FAIL.
# 2. Speed: on the 5% mix, wall time and peak memory at -t 1 and -t 8 against samtools mpileup at
#    the same sites alone (-l sites.bed: sampleA's homozygous-alternate SNPs, the sites Purityprobe
#    weighs), and the ratio samtools / ours (>1: we are faster). The commands take turns, RUNS
#    rounds (default 5): the median wall and CPU (user + system) times and the largest peak memory
#    are printed. samtools mpileup has no threads option, so it runs single-threaded and its one
#    figure faces both rows.
# The machine may be shared: the load average is printed with the figures, and PIN (a taskset
# core list, e.g. PIN=5) runs every timed command on the same cores, so that both sides meet the
# same load; CPU time is then the steadier figure. Exits 1 when an estimate fails.
#
# usage: bench/purityprobe.sh WORKDIR REF [COVERAGE]   (REF: e.g. the data set's ref.fa; the mixes
#        are made in WORKDIR/mix once and kept; MAKE_DATASET names make-dataset.sh when the shared
#        folder is not beside the repository; JOBS: threads for making them, default 4)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:?usage: bench/purityprobe.sh WORKDIR REF [COVERAGE]}
ref=${2:?usage: bench/purityprobe.sh WORKDIR REF [COVERAGE]}
cov=${3:-30}
runs=${RUNS:-5}
mkdir -p "$work"
work=$(cd "$work" && pwd)
driver=$here/build/release/bin/driver
[ -x "$driver" ] || { echo "build the release driver first" >&2; exit 1; }
fractions=(0 1 2 5 10)
mix=$work/mix
MAKE_DATASET=${MAKE_DATASET:-$here/../shared/bench/make-dataset.sh} \
  "$here/tests/algo/zadu/make_purity_mixes.sh" --threads "${JOBS:-4}" "$mix" "$ref" "$cov" "${fractions[@]}" >&2
probe_args=(-r "$mix/A/ref.fa" --algo Purityprobe --pop_vcf "$mix/pop.vcf.gz" --genotype_vcf "$mix/A/truth.vcf.gz")

echo "coverage ${cov}x; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)${PIN:+; timed commands on cores $PIN}"
echo
echo "== estimates (-t 8; f in %, expected = f / 0.98, one grid step = 100 / 1001)"
printf 'f\testimate\tlow\thigh\tsites\texpected\ttolerance\tresult\n'
failed=0
for f in "${fractions[@]}"; do
  out=$work/est$f.txt
  status=0
  "$driver" -t 8 -i "$mix/mix$f.bam" "${probe_args[@]}" --base_report "$work/br$f.txt" "$out" > /dev/null \
    2> "$work/est$f.log" || status=$?
  if [ "$status" != 0 ]; then
    printf '%s\t(driver exit status %s: see %s)\t\t\t\t\t\tFAIL\n' "$f" "$status" "$work/est$f.log"
    failed=1
    continue
  fi
  # The table: name, population, fit, contamination, width, low, high, sites; one META row.
  line=$(awk -v f="$f" 'NR == 2 {
      expected = f / 0.98; tol = (0.1 * f > 0.3) ? 0.1 * f : 0.3; step = 100 / 1001
      c = $4; lo = $6; hi = $7
      if (f == 0) { ok = c <= 0.3; tol_text = "<= 0.3" }
      else { d = c - expected; if (d < 0) d = -d
             ok = d <= tol && expected >= lo - step && expected <= hi + step; tol_text = sprintf("+-%.3f", tol) }
      printf "%s\t%s\t%s\t%s\t%s\t%.3f\t%s\t%s\n", f, c, lo, hi, $8, expected, tol_text, ok ? "PASS" : "FAIL"
    } END { if (NR != 2) printf "%s\t(table has %d lines, expected 2)\t\t\t\t\t\tFAIL\n", f, NR }' "$out")
  printf '%s\n' "$line"
  case $line in *FAIL) failed=1 ;; esac
done

echo
echo "== speed on mix5.bam (median of $runs rounds; samtools mpileup is single-threaded: its one figure faces both rows)"
zcat "$mix/A/truth.vcf.gz" |
  awk -F'\t' -v OFS='\t' '!/^#/ && $10 ~ /^1\/1/ && length($4) == 1 && length($5) == 1 { print $1, $2 - 1, $2 }' \
    > "$work/sites.bed"
echo "sites: $(wc -l < "$work/sites.bed")"
# One run of a command: "wall_s peak_kib cpu_s" appended to $work/NAME.runs.
sample() {
  local name=$1
  shift
  local pin=()
  [ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")
  "${pin[@]}" /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" "$@" > /dev/null 2> "$work/stderr.txt" ||
    { cat "$work/stderr.txt" >&2; exit 1; }
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$work/time.txt" >> "$work/$name.runs"
}
# "median_wall_s max_peak_MiB median_cpu_s" of NAME's runs.
summary() {
  local wall cpu mib
  wall=$(cut -d' ' -f1 "$work/$1.runs" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  cpu=$(cut -d' ' -f3 "$work/$1.runs" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  mib=$(awk '$2 > m { m = $2 } END { print int(m / 1024) }' "$work/$1.runs")
  echo "$wall $mib $cpu"
}
rm -f "$work"/*.runs
# The three commands take turns, so that a change in the machine's load falls on all of them.
for ((i = 0; i < runs; i++)); do
  sample samtools samtools mpileup -A -B -x -Q 20 -q 20 --ff 0x704 -d 0 -f "$mix/A/ref.fa" -l "$work/sites.bed" \
    "$mix/mix5.bam"
  for t in 1 8; do
    sample "ours$t" "$driver" -t "$t" -i "$mix/mix5.bam" "${probe_args[@]}" --base_report "$work/br.txt" \
      "$work/out.txt"
  done
done
read -r ss sm sc < <(summary samtools)
printf 'threads\tours_s\tours_MiB\tours_cpu_s\tsamtools_s\tsamtools_MiB\tsamtools_cpu_s\tratio_time\n'
for t in 1 8; do
  read -r os om oc < <(summary "ours$t")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$os" "$om" "$oc" "$ss" "$sm" "$sc" "$(echo "scale=2; $ss / $os" | bc)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
