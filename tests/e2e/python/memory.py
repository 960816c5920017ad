# Resident memory over many windows: fetches the reads of every window, touches every field,
# and writes "<windows> <anonymous resident kB after 2000 windows> <after 7000> <after the last>".
# Anonymous memory only: pages of the program and its libraries that later code paths touch are
# not growth.
import morvatel


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


class Algo:
    def __init__(self, ctx, out):
        self.out = out
        self.windows = 0
        self.early = None
        self.middle = None
        self.late = None

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx, self)

    def accumulate(self, value):
        pass

    def close(self):
        with open(self.out, "w") as f:
            f.write("%d %d %d %d\n" % (self.windows, self.early or 0, self.middle or 0, self.late or 0))


class Engine:
    def __init__(self, ctx, algo):
        self.ctx = ctx
        self.algo = algo

    def start(self):
        pass

    def step(self, start, end):
        reads = self.ctx.fetch_reads(start, end)
        for r in reads:
            (r.name, r.bases, r.quals, r.cigar_blocks, r.aux(), r.group, r.chr, r.mate_chr)
        self.ctx.coverage(start, end, reads)
        self.ctx.fetch_ref(start, end)
        self.algo.windows += 1
        if self.algo.windows == 2000:
            self.algo.early = rss_kb()
        elif self.algo.windows == 7000:
            self.algo.middle = rss_kb()
        elif self.algo.windows > 2000:
            self.algo.late = rss_kb()

    def stop(self):
        return [self.ctx.fragment] * 3
