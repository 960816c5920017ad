# Fails in the method named by its argument: raises ValueError("boom in <method>"), or calls
# sys.exit when the argument is "exit:<method>".
import sys

import morvatel


class Algo:
    def __init__(self, ctx, where):
        self.exit = where.startswith("exit:")
        self.where = where[5:] if self.exit else where
        self.check("init")

    def check(self, method):
        if method == self.where:
            if self.exit:
                sys.exit(7)
            raise ValueError("boom in " + method)

    def open(self):
        self.check("open")

    def engine(self, ctx):
        self.check("engine")
        return Engine(self)

    def accumulate(self, value):
        self.check("accumulate")

    def run(self):
        self.check("run")

    def close(self):
        self.check("close")


class Engine:
    def __init__(self, algo):
        self.algo = algo

    def start(self):
        self.algo.check("start")

    def step(self, start, end):
        self.algo.check("step")

    def stop(self):
        self.algo.check("stop")
