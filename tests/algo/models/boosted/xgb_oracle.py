#!/usr/bin/env python3
"""python3-xgboost as the oracle of the xgboost wrapper tests.

Rows file: one row a line, comma-separated: label, weight, then the feature values ("nan" missing).
  xgb_oracle.py predict ROWS TYPES MODEL.json END OUT   predictions of rounds [0, END) (0: all)
  xgb_oracle.py train ROWS TYPES PARAMS.json ROUNDS OUT  xgb.train's predictions on the same rows
  xgb_oracle.py loop TRAIN VALID TEST TYPES PARAMS.json TREES ROUND MODEL.json OUT
      Boostfit's training loop on its row files (label, then the values; weights in FILE.weight):
      one round at a time, each evaluated on train, valid and test (TEST may be "-"), stopping
      at the first round where a validation metric has gone ROUND rounds without a strictly
      better value (lower), keeping the rounds up to it. OUT gets "<round> <set> <metric> <value>"
      per result, then "kept <rounds>", then the kept model's test predictions and those of
      MODEL.json (ours, "-" for none) on the same test rows, one value a line. The seconds from
      reading the rows to the kept model's JSON go to standard error ("loop seconds S").
  xgb_oracle.py traintime TRAIN VALID TEST TYPES PARAMS.json ROUNDS
      The seconds xgb.train takes for ROUNDS rounds on Boostfit's row files (matrices built from
      the parsed rows, every round evaluated on the three sets, the model saved as JSON), printed
      as "train seconds S"; reading the text of the rows is not counted.
TYPES is the column types joined by commas (q numeric, c categorical). OUT gets one value a line.
PARAMS.json is an object, or a list of [key, value] pairs set in order.
"""
import json
import sys
import time

import numpy as np
import xgboost as xgb


def matrix(path, types, with_labels):
    data = np.loadtxt(path, delimiter=",", dtype=np.float32, ndmin=2)
    kw = dict(label=data[:, 0], weight=data[:, 1]) if with_labels else {}
    return xgb.DMatrix(data[:, 2:], missing=np.nan, feature_types=types.split(","), enable_categorical=True, **kw)


FLT_MAX = np.finfo(np.float32).max


def boostfit_rows(path, types):
    """A row file's labels, values as Boostfit gives them to the library (infinities as the
    largest floats) and weights."""
    with open(path) as f:
        text = f.read()
    ncol = len(types.split(","))
    rows = [line.split(",") for line in text.splitlines() if line]
    data = np.array([[float(v) for v in r] for r in rows], dtype=np.float64).reshape(len(rows), ncol + 1)
    values = np.clip(data[:, 1:], -FLT_MAX, FLT_MAX).astype(np.float32)
    values[np.isnan(data[:, 1:])] = np.nan
    weights = np.loadtxt(path + ".weight", dtype=np.float64, ndmin=1).astype(np.float32) if rows else []
    return data[:, 0].astype(np.float32), values, weights


def dmatrix(rows, types):
    labels, values, weights = rows
    return xgb.DMatrix(values, label=labels, weight=weights, missing=np.nan, feature_types=types.split(","),
                       enable_categorical=True)


def boostfit_matrix(path, types):
    return dmatrix(boostfit_rows(path, types), types)


def traintime(args):
    train, valid, test, types, params_path, rounds = args
    with open(params_path) as f:
        params = json.load(f)
    rows = [boostfit_rows(p, types) for p in (train, valid, test)]
    start = time.perf_counter()
    sets = [(dmatrix(r, types), name) for r, name in zip(rows, ("train", "valid", "test")) if len(r[0])]
    booster = xgb.train(params, sets[0][0], num_boost_round=int(rounds), evals=sets, verbose_eval=False)
    booster.save_raw("json")
    print("train seconds %.6f" % (time.perf_counter() - start))


NAMES = {"mlogloss": "multi_logloss", "merror": "multi_error"}


def loop(args):
    train, valid, test, types, params_path, trees, stop_round, ours, out = args
    trees, stop_round = int(trees), int(stop_round)
    with open(params_path) as f:
        params = json.load(f)
    start = time.perf_counter()
    sets = [("train", boostfit_matrix(train, types)), ("valid", boostfit_matrix(valid, types))]
    if test != "-":
        sets.append(("test", boostfit_matrix(test, types)))
    booster = xgb.Booster(params, [m for _, m in sets])
    lines, best, best_round, kept = [], {}, {}, None
    for i in range(trees):
        booster.update(sets[0][1], i)
        stop = False
        for name, m in sets:
            evaluation = booster.eval_set([(m, name)], i)
            for item in evaluation.split("\t")[1:]:
                key, value = item.split(":")
                metric = NAMES[key.split("-", 1)[1]]
                value = float(value)
                lines.append("%d %s %s %.17g" % (i, name, metric, value))
                if name != "valid" or stop:
                    continue
                score = -value
                if metric not in best or score > best[metric]:
                    best[metric], best_round[metric] = score, i
                elif i - best_round[metric] >= stop_round:
                    stop = True
        if stop:
            kept = i - stop_round + 1
            break
    if kept is None:
        kept = i + 1
    model = booster[0:kept] if kept < i + 1 else booster
    model.save_raw("json")
    print("loop seconds %.6f" % (time.perf_counter() - start), file=sys.stderr)
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\nkept %d\n" % kept)
        if test != "-":
            dtest = sets[2][1]
            for p in model.predict(dtest).reshape(-1):
                f.write("%.9g\n" % p)
            if ours != "-":
                for p in xgb.Booster(model_file=ours).predict(dtest).reshape(-1):
                    f.write("%.9g\n" % p)


def main():
    if sys.argv[1] == "loop":
        loop(sys.argv[2:])
        return
    if sys.argv[1] == "traintime":
        traintime(sys.argv[2:])
        return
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
