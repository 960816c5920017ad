#!/usr/bin/env python3
"""set_quals.py IN.bam OUT.bam NAME Q1,Q2,...: rewrites the quality bytes of the records named NAME
with the given raw values (0-255), which SAM text cannot express above 93. Writes plain BGZF."""
import gzip
import struct
import sys
import zlib

src, dst, name, quals = sys.argv[1], sys.argv[2], sys.argv[3].encode(), [int(x) for x in sys.argv[4].split(",")]
data = bytearray(gzip.open(src).read())
assert data[:4] == b"BAM\1"
p = 4
l_text = struct.unpack_from("<i", data, p)[0]
p += 4 + l_text
n_ref = struct.unpack_from("<i", data, p)[0]
p += 4
for _ in range(n_ref):
    l_name = struct.unpack_from("<i", data, p)[0]
    p += 4 + l_name + 4
done = 0
while p < len(data):
    block = struct.unpack_from("<i", data, p)[0]
    r = p + 4
    l_read_name = data[r + 8]
    n_cigar = struct.unpack_from("<H", data, r + 12)[0]
    l_seq = struct.unpack_from("<i", data, r + 16)[0]
    rname = bytes(data[r + 32:r + 32 + l_read_name - 1])
    if rname == name:
        assert l_seq == len(quals), "length differs"
        q = r + 32 + l_read_name + 4 * n_cigar + (l_seq + 1) // 2
        data[q:q + l_seq] = bytes(quals)
        done += 1
    p = r + block
assert done, "record not found"


def block(payload):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    cdata = c.compress(payload) + c.flush()
    bsize = len(cdata) + 25
    head = struct.pack("<BBBBIBBHBBHH", 31, 139, 8, 4, 0, 0, 255, 6, 66, 67, 2, bsize
                       ) + cdata
    return head + struct.pack("<II", zlib.crc32(payload) & 0xFFFFFFFF, len(payload))


with open(dst, "wb") as out:
    for i in range(0, len(data), 60000):
        out.write(block(bytes(data[i:i + 60000])))
    out.write(block(b""))
