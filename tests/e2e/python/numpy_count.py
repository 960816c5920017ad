# window_count.py's table with the counting done by numpy: numpy's compiled modules must find the
# interpreter's symbols in the process.
#   driver -r ref.fa -i in.bam --algo Python numpy_count.py Algo counts.tsv
import numpy as np


class Algo:
    def __init__(self, ctx, out):
        self.out = open(out, "w")

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, rows):
        for row in rows:
            self.out.write("%s\t%d\t%d\t%d\n" % row)

    def close(self):
        self.out.close()


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.rows = []

    def step(self, start, end):
        starts = np.fromiter((r.start for r in self.ctx.fetch_reads(start, end)), dtype=np.int64)
        n = int(np.count_nonzero(starts >= start))
        self.rows.append((self.ctx.fragment[0], start, end, n))

    def stop(self):
        return (self.rows,)
