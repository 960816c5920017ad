# Runs a table of calls on the module's objects and writes "case<TAB>outcome" per call, where
# outcome is "ok <repr>" or "<exception type>: <message>". Algo-level cases run in open (no
# current contig: the contig forms), engine cases in the first shard of chrA.
import os

import morvatel


def outcome(f):
    try:
        return "ok %r" % (f(),)
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)


def set_ext(ctx, value):
    ctx.extension = value
    return ctx.extension


def del_ext(ctx):
    del ctx.extension


class Algo:
    def __init__(self, ctx, out):
        self.ctx = ctx
        self.out = open(out, "w")

    def w(self, case, f):
        self.out.write("%s\t%s\n" % (case, outcome(f)))

    def open(self):
        c = self.ctx
        self.w("ref", lambda: c.fetch_ref("chrA", 0, 10))
        self.w("ref clipped", lambda: len(c.fetch_ref("chrC", 4990, 5100)))
        self.w("ref negative", lambda: c.fetch_ref("chrA", -1, 10))
        self.w("ref too far", lambda: c.fetch_ref("chrA", 0, 2 ** 32))
        self.w("ref reversed", lambda: c.fetch_ref("chrA", 20, 10))
        self.w("ref unknown contig", lambda: c.fetch_ref("nochr", 0, 10))
        self.w("reads reversed", lambda: c.fetch_reads("chrA", 20, 10))
        self.w("reads empty window", lambda: c.fetch_reads("chrA", 59990, 60000, 0xFFFF))
        self.w("reads unknown contig", lambda: c.fetch_reads("nochr", 0, 100))
        self.w("reads bad mask", lambda: c.fetch_reads("chrA", 0, 100, -1))
        first = c.fetch_reads("chrA", 0, 1000)[0]
        self.w("kept read", lambda: first.name)
        c.fetch_reads("chrA", 1000, 2000)
        self.w("read after contig fetch", lambda: first.name)
        self.w("coverage reversed", lambda: c.coverage(20, 10, []))
        self.w("coverage not a sequence", lambda: c.coverage(0, 10, 5))
        self.w("coverage not a read", lambda: c.coverage(0, 10, [1]))
        self.w("coverage purged read", lambda: c.coverage(0, 10, [first]))
        self.w("advance negative", lambda: c.advance(-1))
        self.w("extension bool", lambda: set_ext(c, (10, True)))
        self.w("extension short", lambda: set_ext(c, (1,)))
        self.w("extension list", lambda: set_ext(c, [1, 2]))
        self.w("extension text", lambda: set_ext(c, (1, "a")))
        self.w("extension negative", lambda: set_ext(c, (-1, 0)))
        self.w("extension too big", lambda: set_ext(c, (2 ** 32, 0)))
        self.w("extension kept", lambda: c.extension)
        self.w("extension delete", lambda: del_ext(c))
        c.extension = (0, 0)
        self.w("mode read-only", lambda: setattr(c, "mode", "x"))
        self.w("new attribute", lambda: setattr(c, "other", 1))
        self.w("new context", lambda: type(c)())
        self.w("tempfile", lambda: (os.path.dirname(c.tempfile("part.txt", 4)) == os.environ["TMPDIR"],
                                    os.path.basename(c.tempfile("part.txt", 4)).endswith(".txt")))
        self.w("tempfile suffix too long", lambda: c.tempfile("x", 5))

    def engine(self, ctx):
        return Engine(ctx, self)

    def accumulate(self, rows):
        for case, result in rows:
            self.out.write("%s\t%s\n" % (case, result))

    def close(self):
        self.out.close()


class Engine:
    def __init__(self, ctx, algo):
        self.ctx = ctx
        self.steps = 0

    def start(self):
        self.rows = []
        self.kept = None

    def step(self, start, end):
        c = self.ctx
        if c.fragment != ("chrA", 0, 60000):
            return
        self.steps += 1
        if self.steps == 1:
            reads = c.fetch_reads(start, end)
            self.kept = reads[0]
            self.rows.append(("engine read", outcome(lambda: self.kept.name == reads[0].name)))
            self.rows.append(("engine ref", outcome(lambda: c.fetch_ref(0, 10))))
            self.rows.append(("engine aux missing", outcome(lambda: reads[0].aux("ZZ"))))
            self.rows.append(("engine aux tag", outcome(lambda: reads[0].aux("RG"))))
            self.rows.append(("engine group", outcome(lambda: sorted(reads[0].group.items()))))
        elif self.steps == 2:
            self.rows.append(("engine kept read next step", outcome(lambda: self.kept.name)))

    def stop(self):
        return (self.rows,)
