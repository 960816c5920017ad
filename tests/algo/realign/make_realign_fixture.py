#!/usr/bin/env python3
"""Writes a SAM of read pairs around one 3-base deletion of the sample, some aligned across it
and some aligned without it (their last bases then mismatch), for the realignment tests.

    make_realign_fixture.py ref.fa contig position out.sam [insertion]

position: 0-based first deleted base. Pairs "good*" carry the deletion in their cigar; pairs
"bad*" end 6 bases past it and are aligned 100M; every mate lies 300 bases downstream, reverse,
with MC, MQ and NM tags as an aligner writes them. Also: a pair whose mate is on another contig, a
duplicate and a mapping-quality-0 read among the bad ones (they must stay as they are).

With "insertion" the sample carries "TTA" inserted before position instead; pairs "good*" carry it
in their cigar and pairs "inside*" start with its last two bases but are aligned 100M two bases
before position (their first two bases mismatch): realigned, they start at position with 2I98M.
"""
import sys

import pysam


def main():
    ref_path, contig, pos, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    insertion = len(sys.argv) > 5 and sys.argv[5] == "insertion"
    fa = pysam.FastaFile(ref_path)
    ref = fa.fetch(contig).upper()
    hap = ref[:pos] + ("TTA" + ref[pos:] if insertion else ref[pos + 3:])
    other = fa.references[1] if fa.references[0] == contig else fa.references[0]
    lines = ["@HD\tVN:1.6\tSO:unsorted"]
    for name in fa.references:
        lines.append(f"@SQ\tSN:{name}\tLN:{fa.get_reference_length(name)}")
    lines.append("@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tLB:lib1")
    q = "?" * 100  # quality 30

    def nm_of(seq, start):
        return sum(1 for i, b in enumerate(seq) if b != ref[start + i])

    def pair(name, start, seq, cigar, nm, flag_extra=0, mapq=60, mate_other=False):
        mate_ref = start + 303 if start + 300 >= pos else start + 300
        mseq = hap[start + 300:start + 400]
        end = start + 100 + (3 if "D" in cigar else 0)
        tlen = mate_ref + 100 - start
        if mate_other:
            lines.append(f"{name}\t{0x1 | 0x20 | 0x40 | flag_extra}\t{contig}\t{start + 1}\t{mapq}\t{cigar}\t{other}\t101\t0\t{seq}\t{q}\t"
                         f"RG:Z:rg1\tNM:i:{nm}\tMC:Z:100M\tMQ:i:60")
            oseq = fa.fetch(other, 100, 200).upper()
            lines.append(f"{name}\t{0x1 | 0x10 | 0x80}\t{other}\t101\t60\t100M\t{contig}\t{start + 1}\t0\t{oseq}\t{q}\t"
                         f"RG:Z:rg1\tNM:i:0\tMC:Z:{cigar}\tMQ:i:{mapq}")
            return
        lines.append(f"{name}\t{0x1 | 0x2 | 0x20 | 0x40 | flag_extra}\t{contig}\t{start + 1}\t{mapq}\t{cigar}\t=\t{mate_ref + 1}\t{tlen}\t"
                     f"{seq}\t{q}\tRG:Z:rg1\tNM:i:{nm}\tMD:Z:{100 - nm}\tMC:Z:100M\tMQ:i:60")
        lines.append(f"{name}\t{0x1 | 0x2 | 0x10 | 0x80 | flag_extra}\t{contig}\t{mate_ref + 1}\t60\t100M\t=\t{start + 1}\t{-tlen}\t"
                     f"{mseq}\t{q}\tRG:Z:rg1\tNM:i:0\tMC:Z:{cigar}\tMQ:i:{mapq}")

    if insertion:
        def simple(name, start, seq, cigar, nm, mate_ref, mseq):
            tlen = mate_ref + 100 - start
            lines.append(f"{name}\t{0x1 | 0x2 | 0x20 | 0x40}\t{contig}\t{start + 1}\t60\t{cigar}\t=\t{mate_ref + 1}\t{tlen}\t"
                         f"{seq}\t{q}\tRG:Z:rg1\tNM:i:{nm}\tMC:Z:100M\tMQ:i:60")
            lines.append(f"{name}\t{0x1 | 0x2 | 0x10 | 0x80}\t{contig}\t{mate_ref + 1}\t60\t100M\t=\t{start + 1}\t{-tlen}\t"
                         f"{mseq}\t{q}\tRG:Z:rg1\tNM:i:0\tMC:Z:{cigar}\tMQ:i:60")

        for i in range(10):
            s = pos - 70 + 4 * i
            simple(f"good{i}", s, hap[s:s + 100], f"{pos - s}M3I{97 - (pos - s)}M", 3, s + 297, hap[s + 300:s + 400])
        for i in range(3):
            seq = hap[pos + 1:pos + 101]
            nm = sum(1 for k, b in enumerate(seq) if b != ref[pos - 2 + k])
            simple(f"inside{i}", pos - 2, seq, "100M", nm, pos + 298, hap[pos + 301:pos + 401])
        with open(out, "w") as f:
            f.write("\n".join(lines) + "\n")
        return
    for i in range(10):
        s = pos - 70 + 4 * i
        lines_before = len(lines)
        pair(f"good{i}", s, hap[s:s + 100], f"{pos - s}M3D{100 - (pos - s)}M", 3)
        assert len(lines) > lines_before
    for i in range(5):
        s = pos - 94 - i
        seq = hap[s:s + 100]
        pair(f"bad{i}", s, seq, "100M", nm_of(seq, s))
    s = pos - 95
    seq = hap[s:s + 100]
    pair("baddup", s, seq, "100M", nm_of(seq, s), flag_extra=0x400)
    pair("badmq0", s, seq, "100M", nm_of(seq, s), mapq=0)
    pair("badother", s, seq, "100M", nm_of(seq, s), mate_other=True)
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
