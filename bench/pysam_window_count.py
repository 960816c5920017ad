# The table of tests/e2e/python/window_count.py made with pysam: reads whose flags miss 0x704,
# each counted in the 1000-base window where it starts, one line per window of every contig.
#   pysam_window_count.py in.bam threads
import sys

import pysam

bam, threads = sys.argv[1], int(sys.argv[2])
with pysam.AlignmentFile(bam, threads=threads) as f:
    counts = {}
    for r in f.fetch(until_eof=True):
        if r.flag & 0x704 or r.reference_id < 0:
            continue
        key = (r.reference_id, r.reference_start // 1000)
        counts[key] = counts.get(key, 0) + 1
    out = sys.stdout
    for tid, (name, length) in enumerate(zip(f.references, f.lengths)):
        for w in range(0, length, 1000):
            out.write("%s\t%d\t%d\t%d\n" % (name, w, min(w + 1000, length), counts.get((tid, w // 1000), 0)))
