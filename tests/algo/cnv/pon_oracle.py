#!/usr/bin/env python3
"""Independent check of a panel of normals and a tangent-normal table written by `driver --algo CNV`.

Recomputes, with numpy from the coverage tables, every step of the panel: column fractions,
target factors, the quality filters, the log2 matrix, its singular values and pseudo-inverse, the
reduced panel (up to the sign of each eigen-sample) and its pseudo-inverse, the target variances;
then the tumour's tangent normalisation against the stored panel, to the digits printed. Also
checks the HDF5 layout with h5py: exactly the 18 datasets, their types and shapes, contiguous,
without attributes.

usage: pon_oracle.py normals.tsv pon.h5 [tumour.tsv tumour.tn.tsv]
       pon_oracle.py --copy pon.h5 copy.h5    (rewrites the panel with h5py only)
Prints "ok" and exits 0, or names the first difference and exits 1.
"""
import math
import sys

import h5py
import numpy as np

FLOOR = math.log2(1e-9)


def fail(msg):
    print("MISMATCH: " + msg)
    sys.exit(1)


def read_table(path):
    samples, rows, names = None, [], []
    for line in open(path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if f[0] == "contig":
            samples = f[4:]
            continue
        names.append((f[0], int(f[1], 0), int(f[2], 0), f[3]))
        rows.append([float(x) for x in f[4:4 + len(samples)]])
    return samples, names, np.array(rows, dtype=np.float64)


def pct(values, p):
    a = sorted(values)
    n = len(a)
    if p <= 0:
        return a[0]
    pos = float(n) if p >= 100 else p * (n + 1) / 100
    k = math.floor(pos)
    if k <= 0:
        return a[0]
    if k >= n:
        return a[-1]
    return a[k - 1] + (pos - k) * (a[k] - a[k - 1])


def c_round(x):
    r = math.floor(abs(x))
    r = r + 1 if abs(x) - r >= 0.5 else r
    return math.copysign(r, x)


def round_value(v):
    scale = 1.0
    if 1e-10 < v < 1:
        while v < 1:
            v *= 10
            scale *= 10
    return c_round(v * 1000) / 1000 / scale


def column_fractions(m):
    out = m.copy()
    for j in range(m.shape[1]):
        total = 0
        for i in range(m.shape[0]):
            total = int(float(total) + m[i, j])
        out[:, j] = m[:, j] / float(np.float32(total))
    return out


def target_factors(m, names, p=25.0):
    m = np.vectorize(round_value)(m)
    med = np.median(m, axis=1)
    thr = pct(list(med), p)
    keep = [i for i in range(m.shape[0]) if not ((med[i] - thr) / thr < -1e-5)]
    m = m[keep]
    f = med[keep]
    for i in range(m.shape[0]):
        m[i] = 0 if f[i] == 0 else m[i] / f[i]
    return m, [names[i] for i in keep], f


def perform_qc(m, names, samples, a=2.0, b=5.0, c=2.5, d=0.1):
    zero = np.abs(m) < 1e-10
    maxz = math.ceil(a * m.shape[0] / 100)
    keepc = [j for j in range(m.shape[1]) if zero[:, j].sum() <= maxz]
    m, samples = m[:, keepc], [samples[j] for j in keepc]
    zero = np.abs(m) < 1e-10
    maxz = math.ceil(m.shape[1] * b / 100)
    keepr = [i for i in range(m.shape[0]) if zero[i].sum() <= maxz and zero[i].sum() < m.shape[1]]
    m, names = m[keepr], [names[i] for i in keepr]
    cm = np.median(m, axis=0)
    upper, lower = pct(list(cm), 100 - c), pct(list(cm), c)
    keepc = [j for j in range(m.shape[1]) if not (cm[j] < lower or cm[j] > upper)]
    m, samples = m[:, keepc], [samples[j] for j in keepc]
    for i in range(m.shape[0]):
        z = np.abs(m[i]) < 1e-10
        if z.any():
            m[i, z] = np.median(m[i, ~z])
    flat = list(m.ravel())
    lo, hi = pct(flat, d), pct(flat, 100 - d)
    m = np.clip(m, lo, hi)
    m = np.log2(m / np.median(m, axis=0))
    m = m - np.median(np.median(m, axis=0))
    return m, names, samples


def tangent(x, red, red_pinv):
    r = x / x.mean(axis=0)
    with np.errstate(divide="ignore"):
        M = np.where(r < 1e-9, FLOOR, np.log2(np.where(r < 1e-9, 1, r)))
    M = M - np.median(M, axis=0)
    Z = np.where(M <= FLOOR + 1, 0.0, M)
    beta = red_pinv @ Z
    return M - red @ beta


EXPECTED = {
    "/version/values": ("f", 1), "/targets/block0_values": ("s", 1), "/num_target_cols/values": ("f", 1),
    "/raw_targets/block0_values": ("s", 1), "/log_normals_targets/block0_values": ("s", 1),
    "/target_factors/values": ("f", 1), "/target_variances/block0_values": ("f", 1),
    "/fnt_control_matrix/block0_values": ("f", 2), "/log_normals/block0_values": ("f", 2),
    "/log_normals_pinv/block0_values": ("f", 2), "/reduced_pon/block0_values": ("f", 2),
    "/reduced_pon_pinv/block0_values": ("f", 2), "/target_factors/index": ("s", 1), "/raw_targets/index": ("s", 1),
    "/reduced_pon/axis1": ("s", 1), "/fnt_control_matrix/axis0": ("s", 1), "/log_normals/block0_items": ("s", 1),
    "/log_normals_singular_values/block0_values": ("f", 1),
}


def check_layout(h):
    found = {}
    h.visititems(lambda n, o: found.__setitem__("/" + n, o) if isinstance(o, h5py.Dataset) else None)
    if set(found) != set(EXPECTED):
        fail("datasets %s, expected %s" % (sorted(found), sorted(EXPECTED)))
    for name, ds in found.items():
        kind, ndim = EXPECTED[name]
        if ds.ndim != ndim:
            fail("%s has %d dimensions" % (name, ds.ndim))
        if ds.chunks is not None or len(ds.attrs) != 0:
            fail("%s is chunked or has attributes" % name)
        if kind == "f" and ds.dtype != np.float64:
            fail("%s dtype %s" % (name, ds.dtype))
        if kind == "s" and h5py.check_string_dtype(ds.dtype) is None:
            fail("%s is not a string dataset" % name)
        if kind == "s" and h5py.check_string_dtype(ds.dtype).length is not None:
            fail("%s is not variable-length" % name)
    for g in h.values():
        if len(g.attrs):
            fail("group %s has attributes" % g.name)


def strs(ds):
    return [x.decode() if isinstance(x, bytes) else x for x in ds[()]]


def close(a, b, rel, what):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if a.shape != b.shape:
        fail("%s: shape %s vs %s" % (what, a.shape, b.shape))
    scale = max(1e-300, np.abs(b).max() if b.size else 1)
    err = np.abs(a - b).max() / scale if a.size else 0
    if err > rel:
        fail("%s: relative difference %g" % (what, err))


def main():
    if sys.argv[1] == "--copy":
        with h5py.File(sys.argv[2], "r") as src, h5py.File(sys.argv[3], "w") as dst:
            def copy(name, obj):
                if isinstance(obj, h5py.Dataset):
                    dt = h5py.string_dtype() if h5py.check_string_dtype(obj.dtype) else obj.dtype
                    dst.create_dataset(name, data=obj[()], dtype=dt)
            src.visititems(copy)
        print("ok")
        return
    samples, names, counts = read_table(sys.argv[1])
    h = h5py.File(sys.argv[2], "r")
    check_layout(h)
    if h["/version/values"][0] != 6.0 or h["/num_target_cols/values"][0] != 3.0:
        fail("version or num_target_cols")
    frac = column_fractions(counts)
    fnt, fnt_names, factors = target_factors(frac, names)
    if strs(h["/fnt_control_matrix/axis0"]) != samples:
        fail("fnt sample names %s" % strs(h["/fnt_control_matrix/axis0"]))
    if strs(h["/target_factors/index"]) != [n[3] for n in fnt_names]:
        fail("target factor names")
    trip = strs(h["/targets/block0_values"])
    want = sum(([c, str(s + 1), str(e)] for c, s, e, _ in fnt_names), [])
    if trip != want:
        fail("target triples")
    raw = strs(h["/raw_targets/block0_values"])
    if raw != sum(([c, str(s + 1), str(e)] for c, s, e, _ in names), []) or strs(h["/raw_targets/index"]) != [
            n[3] for n in names]:
        fail("raw targets")
    close(h["/target_factors/values"][()], factors, 1e-12, "target factors")
    close(h["/fnt_control_matrix/block0_values"][()], fnt.T, 1e-12, "fnt_control_matrix")
    L, lnames, lsamples = perform_qc(fnt.copy(), fnt_names, samples)
    if strs(h["/reduced_pon/axis1"]) != [n[3] for n in lnames] or strs(h["/log_normals/block0_items"]) != lsamples:
        fail("log-normal targets or samples")
    close(h["/log_normals/block0_values"][()], L.T, 1e-10, "log_normals")
    U, S, Vt = np.linalg.svd(L, full_matrices=False)
    close(h["/log_normals_singular_values/block0_values"][()], S, 1e-10, "singular values")
    close(h["/log_normals_pinv/block0_values"][()], Vt.T @ np.diag(1 / S) @ U.T, 1e-8, "pseudo-inverse")
    k = 0
    while k < len(S) and S[k] > 0.7 * S.mean():
        k += 1
    US = U[:, :k] * S[:k]
    red = h["/reduced_pon/block0_values"][()].T
    if red.shape != US.shape:
        fail("reduced panel shape %s vs %s" % (red.shape, US.shape))
    signs = np.sign(np.sum(red * US, axis=0))
    close(red, US * signs, 1e-8, "reduced panel")
    close(h["/reduced_pon_pinv/block0_values"][()], np.linalg.pinv(US).T.T * signs[:, None], 1e-8,
          "reduced panel pseudo-inverse")
    pos = {n[3]: i for i, n in enumerate(fnt_names)}
    x = np.array([fnt[pos[n[3]]] for n in lnames])
    var = tangent(x, US, np.linalg.pinv(US)).var(axis=1, ddof=1)
    close(h["/target_variances/block0_values"][()], var, 1e-8, "target variances")
    if len(sys.argv) > 4:
        ts, tnames, tcounts = read_table(sys.argv[3])
        tpos = {n[3]: i for i, n in enumerate(tnames)}
        fac = dict(zip((n[3] for n in fnt_names), factors))
        x = np.array([tcounts[tpos[n[3]]] / fac[n[3]] for n in lnames])
        want = tangent(x, red, h["/reduced_pon_pinv/block0_values"][()])
        got = []
        lines = open(sys.argv[4]).read().splitlines()
        if lines[0] != "contig\tstart\tstop\tname\t" + "\t".join(ts):
            fail("tn.tsv header %r" % lines[0])
        for line, n in zip(lines[1:], lnames):
            f = line.split("\t")
            if f[:4] != [n[0], str(n[1] + 1), str(n[2]), n[3]]:
                fail("tn.tsv row %r" % line)
            got.append([float(v) for v in f[4:]])
        if len(lines) - 1 != len(lnames):
            fail("tn.tsv has %d rows, expected %d" % (len(lines) - 1, len(lnames)))
        got = np.array(got)
        # "%g" keeps 6 significant digits.
        if not np.all(np.abs(got - want) <= 5e-6 * np.abs(want) + 1e-12):
            fail("tn.tsv values differ by up to %g" % np.abs(got - want).max())
    print("ok")


main()
