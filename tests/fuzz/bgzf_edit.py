#!/usr/bin/env python3
"""Byte-level edits of BGZF files (BAM, bgzipped VCF) for tests of damaged and hostile inputs.

  bgzf_edit.py stored IN OUT
      Rewrites IN with the same blocks, each stored uncompressed (deflate level 0). A block's
      compressed size then depends on its length only, so an index made for OUT stays exact after
      `patch` changes bytes inside it.
  bgzf_edit.py patch IN OUT --record K (--tid V | --pos V)
      Sets the reference id or the position of BAM record K (0-based, after the header) and writes
      the blocks stored as above.

  bgzf_edit.py flipcrc IN OUT --block K
      Copies IN with the CRC of block K (negative: counted from the end, the end block included)
      changed, the rest byte for byte: its index stays valid and that block fails its check.

  bgzf_edit.py baibin IN OUT --contig K --bin V
      Copies the BAM index IN with the number of the first bin of contig K (0-based) other than the
      pseudo-bin set to V, the rest byte for byte.

Used as a module by fuzz_inputs.py.
"""
import argparse
import struct
import sys
import zlib

EOF_BLOCK = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def block_spans(data):
    """(offset, size) of each BGZF block of data."""
    spans = []
    at = 0
    while at < len(data):
        if data[at:at + 4] != b"\x1f\x8b\x08\x04":
            raise ValueError("not a BGZF block at offset %d" % at)
        xlen = struct.unpack_from("<H", data, at + 10)[0]
        bsize = None
        x = at + 12
        while x < at + 12 + xlen:
            si1, si2, slen = data[x], data[x + 1], struct.unpack_from("<H", data, x + 2)[0]
            if si1 == 66 and si2 == 67:
                bsize = struct.unpack_from("<H", data, x + 4)[0] + 1
            x += 4 + slen
        if bsize is None:
            raise ValueError("BGZF block without its size at offset %d" % at)
        spans.append((at, bsize))
        at += bsize
    return spans


def read_blocks(data):
    """The inflated contents of the BGZF blocks of data, in order (the empty end block included)."""
    blocks = []
    for at, size in block_spans(data):
        xlen = struct.unpack_from("<H", data, at + 10)[0]
        blocks.append(zlib.decompress(data[at + 12 + xlen:at + size - 8], -15))
    return blocks


def block(payload, level=0):
    """One BGZF block holding payload, deflated at level (0: stored)."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    comp = c.compress(payload) + c.flush()
    header = struct.pack("<BBBBIBBHBBHH", 31, 139, 8, 4, 0, 0, 255, 6, 66, 67, 2, len(comp) + 25)
    return header + comp + struct.pack("<II", zlib.crc32(payload) & 0xFFFFFFFF, len(payload))


def write_blocks(blocks, level=0):
    """BGZF bytes of the given block contents; an empty last block is the end-of-file block."""
    out = bytearray()
    for b in blocks:
        out += EOF_BLOCK if not b else block(b, level)
    return bytes(out)


def bam_records(blocks):
    """(block, offset in block, absolute offset) of each record's length field, after the header."""
    data = b"".join(blocks)
    starts = []
    base = 0
    for i, b in enumerate(blocks):
        starts.append(base)
        base += len(b)
    if data[:4] != b"BAM\x01":
        raise ValueError("not a BAM file")
    at = 8 + struct.unpack_from("<i", data, 4)[0]
    n_ref = struct.unpack_from("<i", data, at)[0]
    at += 4
    for _ in range(n_ref):
        at += 8 + struct.unpack_from("<i", data, at)[0]
    out = []
    bi = 0
    while at + 4 <= len(data):
        while bi + 1 < len(starts) and starts[bi + 1] <= at:
            bi += 1
        out.append((bi, at - starts[bi], at))
        at += 4 + struct.unpack_from("<i", data, at)[0]
    return out


def patch_record(blocks, k, field, value):
    """Sets field ("tid" or "pos") of record k; the field must lie inside one block."""
    bi, off, _ = bam_records(blocks)[k]
    shift = {"tid": 4, "pos": 8}[field]
    # The field may start in a following block when the record straddles blocks.
    off += shift
    while off >= len(blocks[bi]):
        off -= len(blocks[bi])
        bi += 1
    if off + 4 > len(blocks[bi]):
        raise ValueError("field of record %d crosses a block boundary" % k)
    b = bytearray(blocks[bi])
    struct.pack_into("<i", b, off, value)
    blocks[bi] = bytes(b)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["stored", "patch", "flipcrc", "baibin"])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--record", type=int)
    ap.add_argument("--tid", type=int)
    ap.add_argument("--pos", type=int)
    ap.add_argument("--block", type=int)
    ap.add_argument("--contig", type=int)
    ap.add_argument("--bin", type=int)
    a = ap.parse_args()
    with open(a.input, "rb") as f:
        data = f.read()
    if a.command == "flipcrc":
        at, size = block_spans(data)[a.block]
        out = bytearray(data)
        out[at + size - 8] ^= 0xFF
        with open(a.output, "wb") as f:
            f.write(out)
        return 0
    if a.command == "baibin":
        out = bytearray(data)
        at = 8
        for k in range(struct.unpack_from("<i", data, 4)[0]):
            bins = struct.unpack_from("<i", data, at)[0]
            at += 4
            for _ in range(bins):
                number, chunks = struct.unpack_from("<Ii", data, at)
                if k == a.contig and number != 37450:
                    struct.pack_into("<I", out, at, a.bin)
                    with open(a.output, "wb") as f:
                        f.write(out)
                    return 0
                at += 8 + 16 * chunks
            at += 4 + 8 * struct.unpack_from("<i", data, at)[0]
        sys.exit("no such bin")
    blocks = read_blocks(data)
    if a.command == "patch":
        if a.record is None or (a.tid is None) == (a.pos is None):
            ap.error("patch needs --record and one of --tid, --pos")
        patch_record(blocks, a.record, "tid" if a.tid is not None else "pos", a.tid if a.tid is not None else a.pos)
    with open(a.output, "wb") as f:
        f.write(write_blocks(blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
