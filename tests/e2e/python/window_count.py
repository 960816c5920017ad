# Reads per window, each read counted in the window where it starts: one line
# "contig<TAB>start<TAB>end<TAB>reads" per window, in genome order.
#   driver -r ref.fa -i in.bam --algo Python window_count.py Algo counts.tsv
import morvatel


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
        contig = self.ctx.fragment[0]
        n = sum(1 for r in self.ctx.fetch_reads(start, end) if r.start >= start)
        self.rows.append((contig, start, end, n))

    def stop(self):
        # A one-item tuple: accumulate gets the list itself as its argument.
        return (self.rows,)
