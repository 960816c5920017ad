#!/usr/bin/env python3
"""Seals a JSON document as a model file with the openssl command, for benchmarks that need a model
stencil: zlib-compressed text, a fresh AES-128-CBC key encrypted (RSA, PKCS#1 v1.5) with the
certificate's public key, written as base64 lines after one '#' header line.

    seal_model.py CERT.pem OUT.model '{"model_ID": ...}'
"""
import base64
import os
import subprocess
import sys
import tempfile
import zlib

cert, out, doc = sys.argv[1:4]
key, iv = os.urandom(16), os.urandom(16)
with tempfile.TemporaryDirectory() as d:
    pub = os.path.join(d, "pub.pem")
    subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", pub], check=True)
    ek = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt", "rsa_padding_mode:pkcs1"],
                        input=key, check=True, capture_output=True).stdout
ct = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex()], input=zlib.compress(doc.encode()),
                    check=True, capture_output=True).stdout
block = len(ek).to_bytes(4, "little") + ek + iv + ct
text = base64.b64encode(block).decode()
with open(out, "w") as f:
    f.write("#stencil\n" + "".join(text[i:i + 64] + "\n" for i in range(0, len(text), 64)))
