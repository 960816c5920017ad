#!/usr/bin/env python3
"""Answers region queries on a bgzipped, indexed file through htslib's tabix reader (pysam), all
in one process: the same records the tabix program prints for each region, where one tabix start
per region would cost more than the query itself.

    tabix_answers.py FILE REGIONS_FILE

REGIONS_FILE holds one region a line ("chr1:100-200"). For each region, in order, standard output
gets the byte count of its answer on a line of its own and then the answer: the records as tabix
prints them, one a line. A region on a contig the index does not know has no records, as with
tabix. Warnings of htslib (a stale index, say) go to standard error as tabix's would.
"""
import sys

import pysam


def main():
    path, regions = sys.argv[1], sys.argv[2]
    pysam.set_verbosity(3)  # htslib's own default: warnings shown, as the tabix program shows them
    # latin-1 maps every byte to one character and back: the answers are the file's bytes.
    f = pysam.TabixFile(path, encoding="latin-1")
    out = sys.stdout.buffer
    with open(regions) as lines:
        for region in lines.read().split("\n"):
            if not region:
                continue
            try:
                records = list(f.fetch(region=region))
            except ValueError:
                # htslib gives no iterator for a contig missing from the index; tabix prints nothing.
                if region.rsplit(":", 1)[0] in f.contigs:
                    raise
                records = []
            text = "".join(r + "\n" for r in records).encode("latin-1")
            out.write(b"%d\n" % len(text))
            out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
