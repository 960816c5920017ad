#!/usr/bin/env python3
"""Compares one table of a metrics file of ours with one table of a Picard metrics file.

compare_metrics.py OURS OUR_TABLE PICARD PICARD_SECTION [options]
  OUR_TABLE       index of the table in our file (tables are separated by empty lines)
  PICARD_SECTION  "metrics" or "histogram"
  --key COL       match rows by this column (else by the value of the first column, or by order
                  with --by-order)
  --skip COL      a column that cannot match (repeatable)
  --tol X         tolerance of fractions (default 1e-6); integers must be equal
  --rename A=B    our column A is Picard's column B
  --rows-subset   our rows must be a subset of Picard's rows (rows of Picard without ours are ignored)
  --rel X         also allow a relative difference of X (tables printed with fewer digits)
  --only COL      compare only the named columns (repeatable)
  --prefix-only P compare only columns starting with P, besides the --only ones (repeatable)
Prints the differences and exits 1 when there are any.
"""
import math
import sys


def our_tables(path):
    tables, cur = [], []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#MorvatelCommandLine"):
                continue
            if line == "":
                tables.append(cur)
                cur = []
            else:
                cur.append(line)
    if cur:
        tables.append(cur)
    return tables


def picard_table(path, section):
    marker = "## METRICS CLASS" if section == "metrics" else "## HISTOGRAM"
    rows, on = [], False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(marker):
                on = True
                continue
            if on:
                if line == "" or line.startswith("#"):
                    if rows:
                        break
                    continue
                rows.append(line)
    return rows


def cells(line):
    c = line.split("\t")
    while c and c[-1] == "":
        c.pop()
    return c


def as_number(s):
    try:
        return int(s), True
    except ValueError:
        pass
    try:
        return float(s), False
    except ValueError:
        return None, False


def main(argv):
    ours, oidx, pic, psec = argv[1], int(argv[2]), argv[3], argv[4]
    key, skip, tol, rename, by_order, subset = None, set(), 1e-6, {}, False, False
    rel, only, prefixes = 0.0, set(), []
    i = 5
    while i < len(argv):
        a = argv[i]
        if a == "--key":
            key = argv[i + 1]; i += 2
        elif a == "--skip":
            skip.add(argv[i + 1]); i += 2
        elif a == "--tol":
            tol = float(argv[i + 1]); i += 2
        elif a == "--rename":
            x, y = argv[i + 1].split("="); rename[x] = y; i += 2
        elif a == "--by-order":
            by_order = True; i += 1
        elif a == "--rel":
            rel = float(argv[i + 1]); i += 2
        elif a == "--only":
            only.add(argv[i + 1]); i += 2
        elif a == "--prefix-only":
            prefixes.append(argv[i + 1]); i += 2
        elif a == "--rows-subset":
            subset = True; i += 1
        else:
            raise SystemExit("unknown argument " + a)
    ot = our_tables(ours)
    if oidx >= len(ot) or not ot[oidx]:
        print("our table %d is missing" % oidx)
        return 1
    otab = ot[oidx]
    ptab = picard_table(pic, psec)
    if not ptab:
        print("Picard table %s is missing in %s" % (psec, pic))
        return 1
    oh = [rename.get(c, c) for c in cells(otab[0])]
    if only or prefixes:
        keep = lambda c: c in only or any(c.startswith(x) for x in prefixes)
        skip |= {c for c in oh if not keep(c) and c != oh[0]}
        missing = [c for c in only if c not in oh]
        if missing:
            print("columns not in our table: %s" % missing)
            return 1
    ph = cells(ptab[0])
    orows = [cells(l) for l in otab[1:]]
    prows = [cells(l) for l in ptab[1:]]
    errors = []
    for c in oh:
        if c not in ph and c not in skip:
            errors.append("column %s is not in Picard's table" % c)
    kcol = key if key else oh[0]

    def rowkey(h, r):
        return r[h.index(kcol)] if kcol in h and h.index(kcol) < len(r) else None

    if by_order:
        pairs = list(zip(orows, prows))
        if len(orows) != len(prows):
            errors.append("row count: ours %d, Picard %d" % (len(orows), len(prows)))
    else:
        pmap = {rowkey(ph, r): r for r in prows}
        omap = {rowkey(oh, r): r for r in orows}
        pairs = []
        for k, r in omap.items():
            if k not in pmap:
                errors.append("row %s is not in Picard's table" % k)
            else:
                pairs.append((r, pmap[k]))
        if not subset:
            for k in pmap:
                if k not in omap:
                    errors.append("Picard row %s is not in our table" % k)
    for orow, prow in pairs:
        label = orow[0]
        for ci, c in enumerate(oh):
            if c in skip or c not in ph:
                continue
            pi = ph.index(c)
            ov = orow[ci] if ci < len(orow) else ""
            pv = prow[pi] if pi < len(prow) else ""
            on_, oint = as_number(ov)
            pn_, pint = as_number(pv)
            if on_ is None or pn_ is None:
                if ov != pv and not (ov in ("", "?") and pv in ("", "?")):
                    errors.append("%s %s: ours %r, Picard %r" % (label, c, ov, pv))
                continue
            if oint and pint:
                if on_ != pn_:
                    errors.append("%s %s: ours %s, Picard %s" % (label, c, ov, pv))
            else:
                if math.isnan(on_) and math.isnan(pn_):
                    continue
                # Picard rounds to six decimals: allow that rounding on top of the tolerance.
                if not abs(on_ - pn_) <= tol + rel * abs(pn_) + 5e-7 * (1 + abs(pn_)) and not (oint == pint and on_ == pn_):
                    errors.append("%s %s: ours %s, Picard %s" % (label, c, ov, pv))
    for e in errors[:60]:
        print(e)
    if len(errors) > 60:
        print("... %d more" % (len(errors) - 60))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
