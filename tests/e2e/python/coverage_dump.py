# Depth at every position, as samtools depth -a prints it: "contig<TAB>pos(1-based)<TAB>depth".
import morvatel


class Algo:
    def __init__(self, ctx, out):
        self.out = open(out, "w")

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, lines):
        self.out.write(lines)

    def close(self):
        self.out.close()


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.parts = []

    def step(self, start, end):
        contig = self.ctx.fragment[0]
        depth = self.ctx.coverage(start, end, self.ctx.fetch_reads(start, end))
        self.parts.append("".join("%s\t%d\t%d\n" % (contig, start + i + 1, d) for i, d in enumerate(depth)))

    def stop(self):
        return "".join(self.parts)
