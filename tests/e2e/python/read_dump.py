# Every read (each once, in the window where it starts) as one JSON line of what morvatel.Read
# gives; check_reads.py compares the lines with pysam.
import json
import morvatel


def dump(r):
    quals = r.quals
    return json.dumps({
        "name": r.name, "flags": r.flags, "chr": r.chr, "start": r.start, "end": r.end,
        "mate_chr": r.mate_chr, "mate_start": r.mate_start, "insert_size": r.insert_size,
        "map_qual": r.map_qual, "bases": r.bases, "quals": list(quals) if quals is not None else None,
        "cigar": r.cigar, "cigar_blocks": r.cigar_blocks,
        "aux": [[t, list(v) if isinstance(v, tuple) else v] for t, v in r.aux()],
        "group": dict(r.group) if r.group is not None else None,
    }, ensure_ascii=True)


class Algo:
    def __init__(self, ctx, out, mask="1796"):
        self.out = open(out, "w")
        self.mask = int(mask)

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx, self.mask)

    def accumulate(self, text):
        self.out.write(text)

    def close(self):
        self.out.close()


class Engine:
    def __init__(self, ctx, mask):
        self.ctx = ctx
        self.mask = mask

    def start(self):
        self.lines = []

    def step(self, start, end):
        for r in self.ctx.fetch_reads(start, end, self.mask):
            if r.start >= start:
                self.lines.append(dump(r) + "\n")

    def stop(self):
        return "".join(self.lines)
