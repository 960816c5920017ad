# Compares the lines of read_dump.py with pysam's view of the same BAM: every read whose flags
# miss MASK, in file order, field by field. Prints "ok N" or the first difference.
#   check_reads.py dump.jsonl in.bam [mask]
import json
import sys

import pysam

dump, bam = sys.argv[1], sys.argv[2]
mask = int(sys.argv[3]) if len(sys.argv) > 3 else 1796


def expected(r, f):
    blocks = []
    ref, qpos = r.reference_start, 0
    for op, n in r.cigartuples or []:
        if op == 5:  # hard clip: no block
            continue
        letter = "MIDNSHP=XB"[op]
        ref_end = ref + n if op in (0, 2, 3, 7, 8) else ref
        q_end = qpos + n if op in (0, 1, 4, 7, 8) else qpos
        blocks.append([letter, ref, ref_end, qpos, q_end])
        ref, qpos = ref_end, q_end
    # Cross-check the aligned blocks with pysam's own.
    assert [(b[1], b[2]) for b in blocks if b[0] in "M=X"] == [tuple(b) for b in r.get_blocks()], r.query_name
    rg = None
    if r.has_tag("RG"):
        for g in f.header.to_dict().get("RG", []):
            if g["ID"] == r.get_tag("RG"):
                rg = {k: str(v) for k, v in g.items()}
    return {
        "name": r.query_name, "flags": r.flag,
        "chr": r.reference_name, "start": r.reference_start,
        "end": r.reference_end if r.reference_end is not None else r.reference_start,
        "mate_chr": r.next_reference_name, "mate_start": r.next_reference_start & 0xFFFFFFFF,
        "insert_size": r.template_length, "map_qual": r.mapping_quality,
        "bases": r.query_sequence if r.query_length else None,
        "quals": list(r.query_qualities) if r.query_length else None,
        "cigar": r.cigarstring or "", "cigar_blocks": blocks,
        "aux": [[t, list(v) if not isinstance(v, (int, float, str)) else v] for t, v in r.get_tags()],
        "group": rg,
    }


with pysam.AlignmentFile(bam) as f:
    want = [expected(r, f) for r in f if not (r.flag & mask)]
got = [json.loads(line) for line in open(dump)]
if len(got) != len(want):
    sys.exit("count differs: %d dumped, %d from pysam" % (len(got), len(want)))
if not want:
    sys.exit("no reads")
for g, w in zip(got, want):
    for k in w:
        gv, wv = g[k], w[k]
        if k == "aux":
            gv = [[t, [round(x, 5) if isinstance(x, float) else x for x in v] if isinstance(v, list) else v] for t, v in gv]
            wv = [[t, [round(x, 5) if isinstance(x, float) else x for x in v] if isinstance(v, list) else v] for t, v in wv]
        if gv != wv:
            sys.exit("%s: %s differs: %r vs pysam %r" % (w["name"], k, gv, wv))
print("ok", len(got))
