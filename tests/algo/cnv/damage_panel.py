#!/usr/bin/env python3
"""Copies a panel-of-normals HDF5 file, damaging each copy one way, for the refusal tests.

usage: damage_panel.py in.h5 OUTDIR KIND...   (writes OUTDIR/KIND.h5 for each KIND)

Most kinds rewrite the panel with h5py after editing its datasets. The kinds of BYTE_KINDS edit
the file's bytes where h5py says a dataset's header or storage lies, the way a damaged disk or a
careless editor would: string references swapped, a float type's fields zeroed, a storage address
moved, a stored value changed, a heap signature broken.
"""
import struct
import sys

import h5py
import numpy as np

src, out_dir = sys.argv[1:3]

# The synthetic panel's targets: flat_1..flat_3 and flat_59 are kept in every list; flat_4 is a raw
# target only (its median is low), between flat_3 and flat_5.
LOG_NAMES = "/reduced_pon/axis1"
LOG_TRIPLES = "/log_normals_targets/block0_values"
TRIPLES = ("/raw_targets/block0_values", "/targets/block0_values", LOG_TRIPLES)


def triple_of(data, dataset, name_list, name):
    names = [n.decode() for n in data[name_list]]
    return data[dataset], 3 * names.index(name)


def rewrite(kind, dst):
    with h5py.File(src, "r") as s:
        data = {}
        s.visititems(lambda n, obj: data.__setitem__("/" + n, obj[()]) if isinstance(obj, h5py.Dataset) else None)
        strs = {n for n in data if h5py.check_string_dtype(s[n].dtype)}
    name_lists = {TRIPLES[0]: "/raw_targets/index", TRIPLES[1]: "/target_factors/index", LOG_TRIPLES: LOG_NAMES}
    if kind == "no-version":
        del data["/version/values"]
    elif kind == "no-raw-index":
        del data["/raw_targets/index"]
    elif kind == "flat-matrix":
        data["/fnt_control_matrix/block0_values"] = data["/fnt_control_matrix/block0_values"].ravel()
    elif kind == "short-names":
        data["/target_factors/index"] = data["/target_factors/index"][:-1]
    elif kind == "long-names":
        data["/raw_targets/index"] = np.append(data["/raw_targets/index"], np.array([b"extra"], dtype=object))
    elif kind == "start-zero":
        data["/targets/block0_values"][1] = b"0"
    elif kind == "start-text":
        data["/raw_targets/block0_values"][4] = b"x12"
    elif kind == "wide-matrix":
        m = data["/log_normals/block0_values"]
        data["/log_normals/block0_values"] = np.hstack([m, m[:, :1]])
    elif kind == "short-pinv":
        data["/log_normals_pinv/block0_values"] = data["/log_normals_pinv/block0_values"][:, :-1]
    elif kind == "repeated-name":
        data["/raw_targets/index"][3] = data["/raw_targets/index"][2]
    elif kind == "log-repeated-name":
        data[LOG_NAMES][3] = data[LOG_NAMES][2]
    elif kind == "log-empty-name":
        data[LOG_NAMES][2] = b""
    elif kind == "log-start-moved":
        t, i = triple_of(data, LOG_TRIPLES, LOG_NAMES, "flat_2")
        t[i + 1] = b"3901"
    elif kind == "fnt-start-moved":
        t, i = triple_of(data, TRIPLES[1], "/target_factors/index", "flat_2")
        t[i + 1] = b"4101"
    elif kind == "log-empty-target":
        t, i = triple_of(data, LOG_TRIPLES, LOG_NAMES, "flat_2")
        t[i + 1] = b"%d" % (int(t[i + 2]) + 1)
    elif kind == "factor-negative":
        data["/target_factors/values"][2] = -0.02
    elif kind == "raw-contig-split":
        t, i = triple_of(data, TRIPLES[0], "/raw_targets/index", "flat_4")
        t[i] = b"chr2"
    elif kind == "raw-overlap":
        t, i = triple_of(data, TRIPLES[0], "/raw_targets/index", "flat_4")
        t[i + 2] = b"8600"
    elif kind in ("contig-unknown", "past-contig-start"):
        # The same change in every list, as in a panel made over another reference.
        for dataset in TRIPLES:
            t, i = triple_of(data, dataset, name_lists[dataset], "flat_59")
            if kind == "contig-unknown":
                t[i] = b"chrZ"
            else:
                t[i + 1], t[i + 2] = b"100101", b"100400"
    else:
        sys.exit("unknown damage " + kind)
    with h5py.File(dst, "w") as o:
        for n, v in data.items():
            o.create_dataset(n, data=v, dtype=h5py.string_dtype() if n in strs else v.dtype)


# A contiguous dataset's storage offset and its object header's address in the file.
def where(h, dataset):
    ds = h[dataset]
    return ds.id.get_offset(), h5py.h5o.get_info(ds.id).addr


# The IEEE little-endian 64-bit float type as a datatype message stores it: class 1 version 1,
# byte order and sign bit, size 8, bit offset 0, precision 64, exponent at 52 of 11 bits, mantissa
# at 0 of 52 bits, bias 1023.
F64LE = bytes.fromhex("11203f0008000000" "00004000340b0034" "ff030000")
REF = 16  # a variable-length string reference: length, heap address, object index


def edit_bytes(kind, dst):
    b = bytearray(open(src, "rb").read())
    with h5py.File(src, "r") as h:
        if kind == "log-names-swapped":
            at = where(h, LOG_NAMES)[0]
            b[at + 2 * REF:at + 3 * REF], b[at + 3 * REF:at + 4 * REF] = b[at + 3 * REF:at + 4 * REF], b[at + 2 * REF:at + 3 * REF]
        elif kind == "log-ends-swapped":
            at = where(h, LOG_TRIPLES)[0]
            e0, e1 = at + 2 * REF, at + 5 * REF
            b[e0:e0 + REF], b[e1:e1 + REF] = b[e1:e1 + REF], b[e0:e0 + REF]
        elif kind in ("matrix-type-zeroed", "factor-sign-moved"):
            dataset = "/reduced_pon/block0_values" if kind == "matrix-type-zeroed" else "/target_factors/values"
            header = where(h, dataset)[1]
            t = b.find(F64LE, header, header + 512)
            assert t > 0, "no float type in the header of " + dataset
            if kind == "matrix-type-zeroed":
                b[t + 8:t + 16] = bytes(8)
            else:
                b[t + 2] = 0
        elif kind == "matrix-address-moved":
            data, header = where(h, "/reduced_pon_pinv/block0_values")
            a = b.find(struct.pack("<Q", data), header, header + 512)
            assert a > 0, "no storage address in the header"
            b[a:a + 8] = struct.pack("<Q", data - 8)
        elif kind == "matrix-value-changed":
            at = where(h, "/reduced_pon/block0_values")[0] + 8 * 20
            b[at:at + 8] = struct.pack("<d", struct.unpack("<d", b[at:at + 8])[0] * 1.01)
        elif kind == "heap-signature":
            at = b.find(b"GCOL")
            b[at] = ord("X")
        else:
            return False
    open(dst, "wb").write(b)
    return True


for kind in sys.argv[3:]:
    dst = "%s/%s.h5" % (out_dir, kind)
    if not edit_bytes(kind, dst):
        rewrite(kind, dst)
print("ok")
