#!/usr/bin/env python3
"""Copies a panel-of-normals HDF5 file with h5py, damaging it one way, for the refusal tests.

usage: damage_panel.py KIND in.h5 out.h5
"""
import sys

import h5py
import numpy as np

kind, src, dst = sys.argv[1:4]
with h5py.File(src, "r") as s, h5py.File(dst, "w") as o:
    data = {}
    s.visititems(lambda n, obj: data.__setitem__("/" + n, obj[()]) if isinstance(obj, h5py.Dataset) else None)
    strs = {n for n in data if h5py.check_string_dtype(s[n].dtype)}
    if kind == "no-version":
        del data["/version/values"]
    elif kind == "no-raw-index":
        del data["/raw_targets/index"]
    elif kind == "flat-matrix":
        data["/fnt_control_matrix/block0_values"] = data["/fnt_control_matrix/block0_values"].ravel()
    elif kind == "short-names":
        data["/target_factors/index"] = data["/target_factors/index"][:-1]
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
    else:
        sys.exit("unknown damage " + kind)
    for n, v in data.items():
        o.create_dataset(n, data=v, dtype=h5py.string_dtype() if n in strs else v.dtype)
print("ok")
