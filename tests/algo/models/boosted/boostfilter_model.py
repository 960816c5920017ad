#!/usr/bin/env python3
"""Test models for Boostfilter, made and read with python3-xgboost.

Rows files are Boostfit's (--out_mat true): one row a line, the label, then the feature values.

  boostfilter_model.py train SNP_ROWS INDEL_ROWS SNP_TYPES INDEL_TYPES OUT.json [options]
      Trains one multi-class model per kind (labels outside [0, classes) are dropped) and writes the
      model document: "model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model" (xgboost's
      JSON text of each booster). TYPES: the column types joined by commas (q numeric, c categorical).
      Options: --id ID, --rounds N, --depth N, --classes N, --objective NAME, --features-from FILE
      (a JSON object whose "SNP_features"/"INDEL_features" go into the document), --label N (every
      row trains as class N: a model that gives every record that class).
  boostfilter_model.py predict DOC.json KIND ROWS OUT
      Each row's class (the first largest probability) and P(class 0) as "%.2f", one row a line.
  boostfilter_model.py compare DOC.json ROWDIR INPUT.tsv OUTPUT.tsv
      ROWDIR holds Boostfit's rows of INPUT for every record (SNP/INDEL x train/valid, no holdout).
      The TSVs are "CHROM POS REF ALT GT FILTER ML_PROB" lines of the input and the output of
      Boostfilter, in file order. Prints "records N differing M" and the first differences.
  boostfilter_model.py seal CERT.pem OUT.model DOC.json
      Seals the document as a model file the way the model reader opens it, with the openssl
      command: zlib-compressed text, a fresh AES-128-CBC key encrypted (RSA, PKCS#1 v1.5) with the
      certificate's public key, base64 lines after one '#' header line.
  boostfilter_model.py unseal KEY.pem IN.model OUT.json
      The document of a sealed model file (as Boostfit writes it), opened with the openssl command
      and the private key: the reverse of seal.
  boostfilter_model.py time DOC.json ROWDIR [THREADS]
      Seconds that python3-xgboost takes to load the models, read ROWDIR's rows and score them
      ("rows N load L read R predict P").
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np
import xgboost as xgb

FLT_MAX = float(np.finfo(np.float32).max)


def load_rows(path):
    try:
        data = np.loadtxt(path, delimiter=",", dtype=np.float64, ndmin=2)
    except (OSError, ValueError, StopIteration):
        return np.zeros((0, 0)), np.zeros(0)
    if data.size == 0:
        return np.zeros((0, 0)), np.zeros(0)
    # As the filter hands values to xgboost: NaN missing, infinities the largest finite floats.
    return np.clip(data[:, 1:], -FLT_MAX, FLT_MAX).astype(np.float32), data[:, 0]


def train_one(rows, types, opts):
    x, y = load_rows(rows)
    if opts["label"] is not None:
        y = np.full(y.shape, float(opts["label"]))
    keep = (y >= 0) & (y < opts["classes"])
    m = xgb.DMatrix(x[keep], label=y[keep], missing=np.nan, feature_types=types.split(","), enable_categorical=True)
    params = {"objective": opts["objective"], "num_class": opts["classes"], "max_depth": opts["depth"], "eta": 0.3,
              "nthread": 1, "tree_method": "hist", "max_cat_to_onehot": 1, "seed": 1}
    booster = xgb.train(params, m, num_boost_round=opts["rounds"])
    return booster.save_raw(raw_format="json").decode()


def train(argv):
    snp_rows, indel_rows, snp_types, indel_types, out = argv[:5]
    opts = {"id": "", "rounds": 20, "depth": 4, "classes": 4, "objective": "multi:softprob", "features": None,
            "label": None}
    rest = argv[5:]
    for i in range(0, len(rest), 2):
        key, value = rest[i].lstrip("-"), rest[i + 1]
        if key == "features-from":
            with open(value) as f:
                opts["features"] = json.load(f)
        elif key in ("rounds", "depth", "classes", "label"):
            opts[key] = int(value)
        else:
            opts[key] = value
    doc = {"model_ID": opts["id"], "algo_name": "Orbisect", "algo_param": "",
           "SNP_model": train_one(snp_rows, snp_types, opts), "INDEL_model": train_one(indel_rows, indel_types, opts)}
    for key, value in (opts["features"] or {}).items():
        doc[key] = value
    with open(out, "w") as f:
        json.dump(doc, f)


def booster_of(doc_path, kind, threads=1):
    with open(doc_path) as f:
        doc = json.load(f)
    text = doc[kind + "_model"].split("\0")[0]
    booster = xgb.Booster(params={"nthread": threads})
    booster.load_model(bytearray(text.encode()))
    return booster


def scores(booster, x):
    if x.shape[0] == 0:
        return []
    p = booster.predict(xgb.DMatrix(x, missing=np.nan)).reshape(x.shape[0], -1)
    return [(int(np.argmax(r)), "%.2f" % float(r[0])) for r in p]


def predict(argv):
    doc, kind, rows, out = argv[:4]
    x, _ = load_rows(rows)
    with open(out, "w") as f:
        for c, p in scores(booster_of(doc, kind), x):
            f.write("%d %s\n" % (c, p))


def expected_gt(cls, gt):
    if cls not in (1, 2):
        return gt
    parts = gt.replace("|", "/").split("/")
    if len(parts) != 2 or any(a not in ("0", "1", ".") for a in parts):
        return gt
    return "0/1" if cls == 1 else "1/1"


def expected_filter(cls, filt):
    names = [f for f in filt.split(";") if f not in ("", ".", "MLrejected")]
    # A record rejected before stays rejected whatever its class.
    if cls == 0 or "MLrejected" in filt.split(";"):
        return ";".join([f for f in names if f != "PASS"] + ["MLrejected"])
    if names:
        return ";".join(names)
    return "."


def compare(argv):
    doc, rowdir, input_tsv, output_tsv = argv[:4]
    pred = {}
    for kind in ("SNP", "INDEL"):
        booster = booster_of(doc, kind)
        for part in ("train", "valid"):
            x, _ = load_rows("%s/m.%s.%s" % (rowdir, kind, part))
            pred[(kind, part)] = scores(booster, x)
    taken = {k: 0 for k in pred}
    with open(input_tsv) as f:
        inputs = [line.rstrip("\n").split("\t") for line in f]
    with open(output_tsv) as f:
        outputs = [line.rstrip("\n").split("\t") for line in f]
    diffs = []
    if len(inputs) != len(outputs):
        diffs.append("input has %d records, output %d" % (len(inputs), len(outputs)))
    for i, (a, b) in enumerate(zip(inputs, outputs)):
        chrom, pos, ref, alt, gt, filt = a[:6]
        snp = len(ref) == 1 and all(len(x) == 1 for x in alt.split(","))
        key = ("SNP" if snp else "INDEL", "valid" if (int(pos) - 1) % 10 >= 8 else "train")
        if taken[key] >= len(pred[key]):
            diffs.append("%s:%s: no row left in %s" % (chrom, pos, key))
            continue
        cls, p0 = pred[key][taken[key]]
        taken[key] += 1
        want = [chrom, pos, ref, alt, expected_gt(cls, gt), expected_filter(cls, filt), p0]
        # bcftools prints the number in its own shortest form ("0.9" for "0.90").
        if b[:6] != want[:6] or len(b) != 7 or float(b[6]) != float(p0):
            diffs.append("%s:%s class %d: want %s, got %s" % (chrom, pos, cls, want, b))
    for k in pred:
        if taken[k] != len(pred[k]):
            diffs.append("%s: %d rows, %d records" % (k, len(pred[k]), taken[k]))
    print("records %d differing %d" % (len(outputs), len(diffs)))
    for d in diffs[:10]:
        print(d)


def seal(argv):
    cert, out, doc_path = argv[:3]
    with open(doc_path, "rb") as f:
        doc = f.read()
    key, iv = os.urandom(16), os.urandom(16)
    with tempfile.TemporaryDirectory() as d:
        pub = os.path.join(d, "pub.pem")
        subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", pub], check=True)
        ek = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt",
                             "rsa_padding_mode:pkcs1"], input=key, check=True, capture_output=True).stdout
    ct = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex()],
                        input=zlib.compress(doc), check=True, capture_output=True).stdout
    text = base64.b64encode(len(ek).to_bytes(4, "little") + ek + iv + ct).decode()
    with open(out, "w") as f:
        f.write("#test model\n" + "".join(text[i:i + 64] + "\n" for i in range(0, len(text), 64)))


def unseal(argv):
    key, model, out = argv[:3]
    with open(model) as f:
        lines = f.read().split("\n")
    blob = base64.b64decode("".join(lines[1:]))
    n = int.from_bytes(blob[:4], "little")
    ek, iv, ct = blob[4:4 + n], blob[4 + n:20 + n], blob[20 + n:]
    aes = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1"],
                         input=ek, check=True, capture_output=True).stdout
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", aes.hex(), "-iv", iv.hex()],
                           input=ct, check=True, capture_output=True).stdout
    with open(out, "wb") as f:
        f.write(zlib.decompress(plain))


def timing(argv):
    doc, rowdir = argv[:2]
    threads = int(argv[2]) if len(argv) > 2 else 1
    start = time.perf_counter()
    boosters = {k: booster_of(doc, k, threads) for k in ("SNP", "INDEL")}
    t0 = time.perf_counter()
    data = {(k, p): load_rows("%s/m.%s.%s" % (rowdir, k, p))[0] for k in boosters for p in ("train", "valid", "test")}
    t1 = time.perf_counter()
    n = 0
    for (k, _), x in data.items():
        n += len(scores(boosters[k], x))
    t2 = time.perf_counter()
    print("rows %d load %.3f read %.3f predict %.3f" % (n, t0 - start, t1 - t0, t2 - t1))


if __name__ == "__main__":
    mode = sys.argv[1]
    {"train": train, "predict": predict, "compare": compare, "seal": seal, "unseal": unseal, "time": timing}[mode](sys.argv[2:])
