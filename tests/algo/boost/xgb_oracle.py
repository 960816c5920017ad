#!/usr/bin/env python3
"""python3-xgboost as the oracle of the xgboost wrapper tests.

Rows file: one row a line, comma-separated: label, weight, then the feature values ("nan" missing).
  xgb_oracle.py predict ROWS TYPES MODEL.json END OUT   predictions of rounds [0, END) (0: all)
  xgb_oracle.py train ROWS TYPES PARAMS.json ROUNDS OUT  xgb.train's predictions on the same rows
TYPES is the column types joined by commas (q numeric, c categorical). OUT gets one value a line.
"""
import json
import sys

import numpy as np
import xgboost as xgb


def matrix(path, types, with_labels):
    data = np.loadtxt(path, delimiter=",", dtype=np.float32, ndmin=2)
    kw = dict(label=data[:, 0], weight=data[:, 1]) if with_labels else {}
    return xgb.DMatrix(data[:, 2:], missing=np.nan, feature_types=types.split(","), enable_categorical=True, **kw)


def main():
    mode, rows, types = sys.argv[1:4]
    if mode == "predict":
        booster = xgb.Booster(model_file=sys.argv[4])
        end = int(sys.argv[5])
        preds = booster.predict(matrix(rows, types, False), iteration_range=(0, end))
        out = sys.argv[6]
    elif mode == "train":
        with open(sys.argv[4]) as f:
            params = json.load(f)
        booster = xgb.train(params, matrix(rows, types, True), num_boost_round=int(sys.argv[5]))
        preds = booster.predict(matrix(rows, types, False))
        out = sys.argv[6]
    else:
        sys.exit("unknown mode " + mode)
    np.savetxt(out, preds.reshape(-1), fmt="%.9g")


if __name__ == "__main__":
    main()
