#!/usr/bin/env python3
"""Duopile's calls on a mixed tumour against the somatic truth of make_duopile_pairs.sh.

usage: duopile_recall.py PAIRS_DIR PURITY_PERCENT CALLS.vcf.gz STDCOV.wig POWER.wig GT CALL_STATS.txt

GT selects the truth class (1/1: VAF = purity, 0/1: VAF = purity / 2). Prints one line
    sites=N recall=R mean_power=P germline_pass=G novel_pass=F outside=O lod_pass=L pass_below_lod=B
over the covered somatic SNVs of that class (standard coverage track 1), panel-of-normals sites
aside:
  R  the share called PASS with the true ALT;
  P  the mean of the power track there;
  G  the PASS calls at germline (normal truth) sites, F those at no truth site at all;
  O  the share rejected by a rule that the power track does not model: a call-statistics line
     that names another allele (one call per locus), or that carries one of OUTSIDE_MODEL;
  L  the share whose tumour reads reach the f* LOD threshold (min_tumor_lod), recomputed here
     from the reads with pysam by the rules of duopile_oracle.py (clean bases, overlapping mates
     once): what the reads themselves allow, whatever their base qualities;
  B  PASS calls with the true ALT at sites whose reads do not reach that threshold (always 0 for a
     caller that applies its own LOD rule).
The power track models the tumour LOD test (with the contamination fraction as its null) and the
normal LOD test only, with every base at Q30; the reject reasons below are outside it.
"""
import gzip
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import duopile_oracle  # noqa: E402  (the oracle's read rules)

OUTSIDE_MODEL = {
    "nearby_gap_events", "alt_allele_in_normal", "clustered_read_position", "strand_artifact",
    "poor_mapping_region_mapq0", "poor_mapping_region_alternate_allele_mapq", "seen_in_panel_of_normals",
    "triallelic_site",
}
MIN_TUMOR_LOD = 6.300000190734863  # the single-precision 6.3 the caller compares with


class Wiggle:
    """A fixedStep track's values by (contig, 1-based position), as get(key, default). The tracks
    hold a value for every base and the scoring looks up a few hundred, so a block's lines are kept
    as text and a value parsed when asked for."""

    def __init__(self, path):
        with open(path) as f:
            text = f.read()
        self.blocks = {}  # contig -> [(start, value lines)], a later block before an earlier one
        for part in text.split("fixedStep")[1:]:
            head, _, body = part.partition("\n")
            kv = dict(item.split("=") for item in head.split())
            lines = body.split("\n")
            if lines and lines[-1] == "":
                lines.pop()
            self.blocks.setdefault(kv["chrom"], []).insert(0, (int(kv["start"]), lines))

    def get(self, key, default):
        contig, pos = key
        for start, lines in self.blocks.get(contig, ()):
            if start <= pos < start + len(lines):
                return float(lines[pos - start])
        return default


def wiggle(path):
    return Wiggle(path)


def sites(path):
    out = set()
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t")
            out.add((c[0], int(c[1])))
    return out


def call_stats(path):
    """(contig, position) -> (alt_allele, failure_reasons) of each call-statistics line."""
    out = {}
    with open(path) as f:
        columns = None
        for line in f:
            if line.startswith("##"):
                continue
            c = line.rstrip("\n").split("\t")
            if columns is None:
                columns = {name: i for i, name in enumerate(c)}
                continue
            reasons = c[columns["failure_reasons"]]
            out[(c[0], int(c[1]))] = (c[columns["alt_allele"]], set(reasons.split(",")) if reasons else set())
    return out


class ReadLod:
    """f* LOD of the clean tumour bases at a site, from the reads (duopile_oracle's rules)."""

    def __init__(self, ref_path, bam_paths):
        import pysam
        self.bams = [pysam.AlignmentFile(p) for p in bam_paths]
        self.samples = {}
        for bam in self.bams:
            for rg in bam.header.to_dict().get("RG", []):
                self.samples[rg["ID"]] = rg["SM"]
        self.fasta = pysam.FastaFile(ref_path)
        self.refs = {}

    def fstar(self, contig, pos1, alt):
        if contig not in self.refs:
            self.refs[contig] = self.fasta.fetch(contig)
        ref = self.refs[contig]
        pos = pos1 - 1
        r, a = duopile_oracle.ACGT.index(ref[pos]), duopile_oracle.ACGT.index(alt)
        entries = duopile_oracle.pileup(self.bams, self.samples, contig, pos, ref, True)
        t = duopile_oracle.remove_overlaps(entries, r, True)
        clean = [(b, q) for _, b, q, mq, nz in t if q >= 5 and mq > 0 and not nz]
        talt = sum(1 for b, _ in clean if b == a)
        tref = sum(1 for b, _ in clean if b == r)
        tf = talt / (talt + tref) if talt else 0.0
        return sum(duopile_oracle.lod_term(r, a, b, q, tf) for b, q in clean)


def main():
    pairs, purity, calls, stdcov, power, gt, stats = sys.argv[1:8]
    covered = wiggle(stdcov)
    powers = wiggle(power)
    lines = call_stats(stats)
    pon = sites(pairs + "/pon.vcf.gz")
    germline = sites(pairs + "/N/truth.vcf.gz")
    somatic_all = sites(pairs + "/S/truth.vcf.gz")
    passed = {}
    with gzip.open(calls, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t")
            if c[6] == "PASS":
                passed[(c[0], int(c[1]))] = c[4]
    truth = []
    with open(pairs + "/somatic.tsv") as f:
        for line in f:
            chrom, pos, ref, alt, g = line.rstrip("\n").split("\t")
            key = (chrom, int(pos))
            if g != gt or key in pon or covered.get(key, 0) != 1:
                continue
            truth.append((key, alt))
    n = max(len(truth), 1)
    hits = {key for key, alt in truth if passed.get(key) == alt}
    mean_power = sum(powers.get(key, 0.0) for key, _ in truth) / n
    germline_pass = sum(1 for key in passed if key in germline)
    novel_pass = sum(1 for key in passed if key not in germline and key not in somatic_all)
    outside = 0
    for key, alt in truth:
        line = lines.get(key)
        if line and (line[0] != alt or line[1] & OUTSIDE_MODEL):
            outside += 1
    reads = ReadLod(pairs + "/ref2.fa", [pairs + "/tumour%s.bam" % purity, pairs + "/normal.bam"])
    reaching = {key for key, alt in truth if reads.fstar(key[0], key[1], alt) >= MIN_TUMOR_LOD}
    print("sites=%d recall=%.4f mean_power=%.4f germline_pass=%d novel_pass=%d outside=%.4f lod_pass=%.4f "
          "pass_below_lod=%d" % (len(truth), len(hits) / n, mean_power, germline_pass, novel_pass, outside / n,
                                 len(reaching) / n, len(hits - reaching)))


if __name__ == "__main__":
    main()
