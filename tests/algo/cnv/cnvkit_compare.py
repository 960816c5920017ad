#!/usr/bin/env python3
"""Our CNV calls and cnvkit's on the copy-number set, region by region against the planted changes.

usage: cnvkit_compare.py TRUTH.bed TARGETS.bed OURS.seg SEGMENTS.call.cns BATCH.call.cns [--check]

TRUTH.bed: contig, start, end, kind, copies (tests/data/cnv/make-cnv-set.sh). OURS.seg: the segment
table of a CNV calling run (1-based Start, Segment_Call "+", "-" or "0"). SEGMENTS.call.cns:
`cnvkit call` of the segments `cnvkit batch` wrote (its .cns: CBS segments, called by cnvkit's
log2 thresholds alone). BATCH.call.cns: the calls `cnvkit batch` wrote itself, after its
confidence-interval filter, which merges neighbouring segments whose intervals lie on the same
side of 0 (a deletion between two slightly negative neutral stretches disappears into them).
Both .cns: 0-based start, integer cn, 2 neutral.

For every planted region it prints the expected call (copies above 2 "+", below "-", 2 "0"), then
for each tool the call of the segment that covers most of the region, that segment's bounds and,
for a gain or loss, how many targets of TARGETS.bed each bound lies from the planted edge. Where the
planted edge is an end of its contig, the contig's first or last segment counts 0 there: the panel
may drop the targets at a contig's end, and no segment can reach past the targets it kept.
Then every non-neutral segment of more than 5 targets that overlaps no planted gain or loss.

With --check the exit status is 1, each failure printed, unless, for our segments and cnvkit's
segments (batch's calls are listed, not checked):
  - each gives every region its expected call;
  - our bounds lie within 2 targets of the planted edges, and within 2 of cnvkit's (both measured
    from the planted edges as above);
  - neither calls a segment of more than 5 targets outside the planted gains and losses.
"""
import bisect
import sys

EDGE_TARGETS = 2
MAX_EXTRA_TARGETS = 5


def read_rows(path, skip):
    rows = []
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if line.strip() and not skip(f):
            rows.append(f)
    return rows


def target_starts(path):
    starts = {}
    for f in read_rows(path, lambda f: f[0].startswith(("#", "track", "browser"))):
        starts.setdefault(f[0], []).append(int(f[1]))
    for s in starts.values():
        s.sort()
    return starts


def ours(path):
    """Segments as (contig, 0-based start, end, call, targets)."""
    out = []
    for f in read_rows(path, lambda f: f[0] == "Sample"):
        if len(f) != 7:
            sys.exit(f"{path}: not a segment table row: {f}")
        out.append((f[1], int(f[2]) - 1, int(f[3]), f[6], int(f[4])))
    return out


def cnvkit(path):
    rows = read_rows(path, lambda f: False)
    head = rows[0]
    col = {name: i for i, name in enumerate(head)}
    for need in ("chromosome", "start", "end", "cn", "probes"):
        if need not in col:
            sys.exit(f"{path}: no column {need}")
    out = []
    for f in rows[1:]:
        cn = int(f[col["cn"]])
        call = "+" if cn > 2 else "-" if cn < 2 else "0"
        out.append((f[col["chromosome"]], int(f[col["start"]]), int(f[col["end"]]), call, int(f[col["probes"]])))
    return out


TOOLS = (("ours", "ours"), ("segments", "cnvkit segments"), ("batch", "cnvkit batch calls"))
CHECKED = ("ours", "segments")


def main():
    args = [a for a in sys.argv[1:] if a != "--check"]
    check = "--check" in sys.argv[1:]
    if len(args) != 5:
        sys.exit(__doc__)
    truth = [(f[0], int(f[1]), int(f[2]), f[3], int(f[4])) for f in read_rows(args[0], lambda f: False)]
    starts = target_starts(args[1])
    tools = {"ours": ours(args[2]), "segments": cnvkit(args[3]), "batch": cnvkit(args[4])}

    def index(contig, pos):
        # Targets that start before pos: two positions are k targets apart when k targets start between them.
        return bisect.bisect_left(starts.get(contig, []), pos)

    def best(segs, contig, start, end):
        cover = [(min(end, e) - max(start, s), k) for k, (c, s, e, _, _) in enumerate(segs) if c == contig]
        cover = [x for x in cover if x[0] > 0]
        return max(cover)[1] if cover else None

    def edges(segs, k, start, end):
        c, s, e, _, _ = segs[k]
        first = k == 0 or segs[k - 1][0] != c
        last = k + 1 == len(segs) or segs[k + 1][0] != c
        ds = 0 if start == 0 and first else index(c, s) - index(c, start)
        de = 0 if end >= starts.get(c, [0])[-1] and last else index(c, e) - index(c, end)
        return ds, de

    failures = []
    width = 26
    rw = max([len("planted region")] + [len(f"{c}:{s}-{e}") for c, s, e, _, _ in truth])
    print(f"{'planted region':<{rw}} {'kind':<11} {'want':<4} | " +
          " | ".join(f"{label:<{width}}" for _, label in TOOLS))
    print(f"{'':<{rw}} {'':<11} {'':<4} | " + " | ".join(f"{'call bounds (edges)':<{width}}" for _ in TOOLS))
    bounds = {}
    for contig, start, end, kind, copies in truth:
        want = "+" if copies > 2 else "-" if copies < 2 else "0"
        cells = []
        for name, _ in TOOLS:
            segs = tools[name]
            k = best(segs, contig, start, end)
            if k is None:
                cells.append(f"{'none':<{width}}")
                if name in CHECKED:
                    failures.append(f"{name}: no segment over the {kind} at {contig}:{start}-{end}")
                continue
            _, s, e, call, _ = segs[k]
            ds, de = edges(segs, k, start, end)
            bounds[name] = (s, e, ds, de)
            cell = f"{call} {s}-{e}" + (f" ({ds:+d},{de:+d})" if want != "0" else "")
            cells.append(f"{cell:<{width}}")
            if name not in CHECKED:
                continue
            if call != want:
                failures.append(f"{name}: the {kind} at {contig}:{start}-{end} is called {call}, not {want}")
            elif want != "0" and name == "ours" and max(abs(ds), abs(de)) > EDGE_TARGETS:
                failures.append(f"ours: the {kind} at {contig}:{start}-{end} is bounded {s}-{e}, "
                                f"{ds:+d},{de:+d} targets from its edges")
        if want != "0" and "ours" in bounds and "segments" in bounds:
            (s1, e1, ds1, de1), (s2, e2, ds2, de2) = bounds["ours"], bounds["segments"]
            gap = max(abs(ds1 - ds2), abs(de1 - de2))
            if gap > EDGE_TARGETS:
                failures.append(f"the {kind} at {contig}:{start}-{end}: our bounds {s1}-{e1} lie {gap} targets "
                                f"from cnvkit's {s2}-{e2}")
        bounds.clear()
        print(f"{contig + ':' + str(start) + '-' + str(end):<{rw}} {kind:<11} {want:<4} | " + " | ".join(cells))

    changed = [(c, s, e) for c, s, e, _, copies in truth if copies != 2]
    print(f"calls over more than {MAX_EXTRA_TARGETS} targets outside the planted gains and losses:")
    extra = 0
    for name, label in TOOLS:
        for c, s, e, call, n in tools[name]:
            if call == "0" or n <= MAX_EXTRA_TARGETS:
                continue
            if any(c == tc and s < te and ts < e for tc, ts, te in changed):
                continue
            extra += 1
            print(f"  {label}: {call} {c}:{s}-{e}, {n} targets")
            if name in CHECKED:
                failures.append(f"{name}: call {call} over {n} targets at {c}:{s}-{e}, outside the planted changes")
    if not extra:
        print("  none")
    if check:
        for f in failures:
            print("FAIL " + f)
        print("ok" if not failures else f"{len(failures)} failures")
        sys.exit(1 if failures else 0)


main()
