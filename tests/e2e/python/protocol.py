# Records the calls the algo makes on the script, for the tests of the script protocol.
# Classes: Algo (engine and run), NoRun (engine only), NoEngine (run only).
import sys

import morvatel

FIRST_LOAD = "LOADED_MARK" not in globals()
LOADED_MARK = True


class Base:
    def __init__(self, ctx, out, *words):
        self.ctx = ctx
        self.out = open(out, "w")
        self.w("init words=%r types=%r first_load=%r" % (list(words), [type(x).__name__ for x in words], FIRST_LOAD))
        self.w("mode=%r fragment=%r contig=%r" % (ctx.mode, ctx.fragment, ctx.contig))
        groups = ctx.read_groups
        self.w("read_groups=%r" % ([sorted(dict(g).items()) for g in groups] if groups is not None else None))

    def w(self, line):
        self.out.write(line + "\n")

    def open(self):
        self.w("open")

    def accumulate(self, *args):
        self.w("accumulate %r" % (args,))

    def close(self):
        self.w("close")
        self.out.close()


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.frag = self.ctx.fragment
        self.steps = 0

    def step(self, start, end):
        self.steps += 1

    def stop(self):
        contig, start, end = self.frag
        if start == 0:
            return None  # the first shard of a contig: accumulate(None)
        return (contig, start, end, self.steps, self.ctx.mode)  # a tuple: its items are the arguments


def make_engine(self, ctx):
    return Engine(ctx)


def run(self):
    self.w("run")


class Algo(Base):
    engine = make_engine
    run = run


class NoRun(Base):
    engine = make_engine


class NoEngine(Base):
    run = run
