#!/usr/bin/env python3
"""Fuzzes the driver's input readers with damaged copies of a small BAM, its .bai, a VCF and its .tbi.

Each case damages one of the four files (byte flips, truncations, bytes changed inside the
compressed data with the index left valid, or one length, count, offset, contig or position field
set to an unlikely value) and runs the driver on it: `Copylane` for the BAM and its index,
`_VcfEcho` for the VCF and its index. A case passes when the run

  - does not crash (no signal, no sanitizer report, no uncaught exception),
  - ends within the time limit (10 s by default), and
  - either fails (non-zero status), or succeeds with exactly the records that samtools (BAM) or
    bcftools (VCF) read from the same damaged input, in the same order. A VCF run may leave out
    the records of contigs the reference lacks when it says so in a warning.

Cases are drawn from a seeded generator: the same seed and count give the same cases. A failing
case's files are kept under --keep (default: the work folder's "failures" folder) with its command.

    fuzz_inputs.py --driver build/asan/bin/driver              # 10,000 cases
    fuzz_inputs.py --driver build/release/bin/driver --cases 200 --seed 1 --jobs 2
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bgzf_edit  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "bam")
CRASH_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "terminate called", "Uncaught exception",
               "Assertion", "Segmentation fault")
INTERESTING = [0, 1, -1, -2, 2, 3, 7, 8, 32, 33, 35, 36, 255, 256, 4095, 65535, 65536, 0x7FFFFFFF, -0x80000000,
               0x1FFFFFFF, 0x20000000, 60000, 59999, 60001]


def sh(cmd, cwd=None, timeout=None, env=None):
    p = subprocess.run(cmd, cwd=cwd, shell=isinstance(cmd, str), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout, env=env)
    return p.returncode, p.stdout, p.stderr


def need(tool):
    if shutil.which(tool) is None:
        sys.exit("fuzz_inputs.py: %s is needed (the oracle of the BAM and VCF cases)" % tool)


# ----- the base files

def make_base(work):
    """A small BAM (stored blocks, so that edits inside keep the index exact), its .bai, a VCF and
    its .tbi (stored blocks too), and the reference."""
    base = os.path.join(work, "base")
    os.makedirs(base)
    for f in ("ref.fa", "ref.fa.fai"):
        shutil.copy(os.path.join(DATA, f), base)
    # Every fourth pair of the fixture: reads on the three contigs and some without coordinate.
    st, _, err = sh("samtools view -b -s 11.25 -o sub.bam %s && samtools view -b --output-fmt-option level=0 "
                    "-o small.bam sub.bam && rm sub.bam" % os.path.join(DATA, "sample.bam"), cwd=base)
    if st:
        sys.exit(err.decode())
    with open(os.path.join(base, "small.bam"), "rb") as f:
        blocks = bgzf_edit.read_blocks(f.read())
    with open(os.path.join(base, "in.bam"), "wb") as f:
        f.write(bgzf_edit.write_blocks(blocks))
    os.remove(os.path.join(base, "small.bam"))
    lines = ["##fileformat=VCFv4.2", "##contig=<ID=chrA,length=60000>", "##contig=<ID=chrB,length=40000>",
             "##contig=<ID=chrC,length=5000>", '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">',
             '##INFO=<ID=END,Number=1,Type=Integer,Description="End">',
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1"]
    rnd = random.Random(5)
    for contig, length in (("chrA", 60000), ("chrB", 40000), ("chrC", 5000)):
        pos = 1
        while True:
            pos += rnd.randint(1, 400)
            if pos >= length - 10:
                break
            ref = rnd.choice(["A", "C", "G", "T", "AC", "GTT"])
            alt = rnd.choice(["G", "T", "A,C", "<NON_REF>"])
            info = "DP=%d" % rnd.randint(1, 60) if rnd.random() < 0.8 else "END=%d" % (pos + rnd.randint(1, 300))
            lines.append("%s\t%d\t.\t%s\t%s\t%d\tPASS\t%s\tGT\t0/1" % (contig, pos, ref, alt, rnd.randint(1, 99), info))
    with open(os.path.join(base, "in.vcf"), "w") as f:
        f.write("\n".join(lines) + "\n")
    st, _, err = sh("bgzip -f in.vcf && samtools index in.bam", cwd=base)
    if st:
        sys.exit(err.decode())
    path = os.path.join(base, "in.vcf.gz")
    with open(path, "rb") as f:
        blocks = bgzf_edit.read_blocks(f.read())
    with open(path, "wb") as f:
        f.write(bgzf_edit.write_blocks(blocks))
    st, _, err = sh("tabix -p vcf in.vcf.gz", cwd=base)
    if st:
        sys.exit(err.decode())
    return base


# ----- mutations

def bam_fields(blocks):
    """(absolute offset, size) of the length, count and coordinate fields of an uncompressed BAM."""
    data = b"".join(blocks)
    out = [(4, 4)]  # l_text
    at = 8 + struct.unpack_from("<i", data, 4)[0]
    out.append((at, 4))  # n_ref
    n_ref = struct.unpack_from("<i", data, at)[0]
    at += 4
    for _ in range(n_ref):
        out.append((at, 4))  # l_name
        l_name = struct.unpack_from("<i", data, at)[0]
        out.append((at + 4 + l_name, 4))  # l_ref
        at += 8 + l_name
    while at + 36 <= len(data):
        # block_size, refID, pos, l_read_name, mapq, bin, n_cigar_op, flag, l_seq, next refID, next pos, tlen
        for off, size in ((0, 4), (4, 4), (8, 4), (12, 1), (13, 1), (14, 2), (16, 2), (18, 2), (20, 4), (24, 4),
                          (28, 4), (32, 4)):
            out.append((at + off, size))
        at += 4 + struct.unpack_from("<i", data, at)[0]
    return out


def index_fields(data, tabix):
    """(offset, size) of the counts, bins, offsets and windows of an uncompressed .bai or .tbi."""
    out = []
    at = 4
    n_ref = struct.unpack_from("<i", data, at)[0]
    out.append((at, 4))
    at += 4
    if tabix:
        for k in range(1, 8):
            out.append((at + 4 * (k - 1), 4))  # format, columns, meta, skip, l_nm
        l_nm = struct.unpack_from("<i", data, at + 24)[0]
        at += 28 + l_nm
    for _ in range(n_ref):
        n_bin = struct.unpack_from("<i", data, at)[0]
        out.append((at, 4))
        at += 4
        for _ in range(n_bin):
            out.append((at, 4))  # bin
            n_chunk = struct.unpack_from("<i", data, at + 4)[0]
            out.append((at + 4, 4))
            at += 8
            for _ in range(n_chunk):
                out += [(at, 8), (at + 8, 8)]
                at += 16
        n_intv = struct.unpack_from("<i", data, at)[0]
        out.append((at, 4))
        at += 4
        for _ in range(n_intv):
            out.append((at, 8))
            at += 8
    return out


def set_field(buf, off, size, rnd):
    old = int.from_bytes(buf[off:off + size], "little", signed=True)
    choice = rnd.random()
    if size == 8:
        # Offsets: another block, another place in the block, or far away.
        if choice < 0.4:
            new = old + rnd.choice([-1, 1]) * rnd.randint(1, 0xFFFF)
        elif choice < 0.7:
            new = (old & ~0xFFFF) | rnd.randint(0, 0xFFFF)
        else:
            new = rnd.choice([0, -1, 1 << 40, (old >> 16) + 100 << 16, rnd.getrandbits(63)])
    elif choice < 0.5:
        new = rnd.choice(INTERESTING)
    elif choice < 0.8:
        new = old + rnd.choice([-1, 1]) * rnd.randint(1, 16)
    else:
        new = rnd.getrandbits(8 * size)
    bits = 8 * size
    new &= (1 << bits) - 1
    buf[off:off + size] = new.to_bytes(size, "little")
    return "field at %d (%d bytes) %d -> %d" % (off, size, old, new)


def mutate_vcf_text(text, rnd):
    """A length-keeping change of a VCF's text (so that its index stays exact), or a cut."""
    lines = text.split(b"\n")
    body = [i for i, l in enumerate(lines) if l and not l.startswith(b"#")]
    i = rnd.choice(body)
    cols = lines[i].split(b"\t")
    kind = rnd.random()
    if kind < 0.25:
        # CHROM to another name of the same length, or to one the reference lacks.
        cols[0] = rnd.choice([b"chrA", b"chrB", b"chrC", b"chrZ", b"chr1"])
        what = "contig of line %d" % i
    elif kind < 0.55:
        width = len(cols[1])
        cols[1] = str(rnd.choice([0, 1, 5000, 40000, 60000, 60001, 99999, rnd.randint(1, 10 ** width - 1)]))[:width] \
            .rjust(width, "0").encode()
        what = "position of line %d" % i
    elif kind < 0.7:
        # A column separator lost or gained.
        line = bytearray(lines[i])
        tabs = [k for k, c in enumerate(line) if c == 9]
        if tabs and rnd.random() < 0.5:
            line[rnd.choice(tabs)] = ord("x")
        else:
            line[rnd.randrange(len(line))] = 9
        lines[i] = bytes(line)
        return b"\n".join(lines), "tab in line %d" % i
    elif kind < 0.85:
        # A line break lost or gained.
        joined = bytearray(b"\n".join(lines))
        starts = [k for k, c in enumerate(joined) if c == 10]
        if rnd.random() < 0.5:
            joined[rnd.choice(starts)] = ord("\t")
            what = "line break lost"
        else:
            joined[rnd.randrange(len(joined))] = 10
            what = "line break added"
        return bytes(joined), what
    else:
        line = bytearray(lines[i])
        k = rnd.randrange(len(line))
        line[k] = rnd.choice(b"0123456789;=,.:/\x00\xff ")
        lines[i] = bytes(line)
        return b"\n".join(lines), "byte in line %d" % i
    lines[i] = b"\t".join(cols)
    return b"\n".join(lines), what


def mutate(case_dir, target, rnd):
    """Damages one file of the case; returns what was done."""
    path = os.path.join(case_dir, target)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    bgzf = target.endswith((".bam", ".gz", ".tbi"))
    kind = rnd.random()
    if kind < 0.2:
        n = rnd.randint(1, 4)
        for _ in range(n):
            data[rnd.randrange(len(data))] ^= rnd.randint(1, 255)
        what = "%d raw bytes flipped" % n
    elif kind < 0.35:
        cut = rnd.randrange(len(data))
        what = "cut at %d of %d" % (cut, len(data))
        data = data[:cut]
    elif not bgzf:
        fields = index_fields(bytes(data), False)
        off, size = rnd.choice(fields)
        what = set_field(data, off, size, rnd)
    else:
        blocks = bgzf_edit.read_blocks(bytes(data))
        inner = bytearray(b"".join(blocks))
        vcf = target.endswith(".vcf.gz")
        if vcf and kind < 0.85:
            text, what = mutate_vcf_text(bytes(inner), rnd)
            inner = bytearray(text)
        elif kind < 0.6 or (vcf and kind < 0.95):
            n = rnd.randint(1, 4)
            for _ in range(n):
                inner[rnd.randrange(len(inner))] ^= rnd.randint(1, 255)
            what = "%d bytes flipped inside the compressed data" % n
        elif kind < 0.7 or vcf:
            cut = rnd.randrange(len(inner))
            inner = inner[:cut]
            what = "data cut at %d inside the blocks" % cut
        else:
            fields = bam_fields(blocks) if target.endswith(".bam") else index_fields(bytes(inner), True)
            off, size = rnd.choice(fields)
            what = set_field(inner, off, size, rnd)
        # The same block lengths as before where the length did not change, so the index stays exact.
        sizes = [len(b) for b in blocks]
        out, at = [], 0
        for s in sizes:
            if s:
                out.append(bytes(inner[at:at + s]))
                at += s
        if at < len(inner):
            out.append(bytes(inner[at:]))
        out = [b for b in out if b] + [b""]
        data = bgzf_edit.write_blocks(out)
    with open(path, "wb") as f:
        f.write(data)
    return "%s: %s" % (target, what)


# ----- one case

def records_of(cmd, cwd):
    st, out, err = sh(cmd, cwd=cwd, timeout=60)
    return st, out, err


def run_case(args, base, number, seed):
    rnd = random.Random("%d/%d" % (seed, number))
    case_dir = os.path.join(args.work, "case%05d" % number)
    os.makedirs(case_dir)
    for f in os.listdir(base):
        shutil.copy(os.path.join(base, f), case_dir)
    target = rnd.choice(["in.bam", "in.bam", "in.bam.bai", "in.vcf.gz", "in.vcf.gz", "in.vcf.gz.tbi"])
    what = mutate(case_dir, target, rnd)
    bam = target.startswith("in.bam")
    threads = str(rnd.choice([1, 2, 4]))
    if bam:
        cmd = [args.driver, "-t", threads, "-r", "ref.fa", "-i", "in.bam", "--algo", "Copylane", "out.bam"]
    else:
        cmd = [args.driver, "-t", threads, "-r", "ref.fa", "--algo", "_VcfEcho", "--vcf", "in.vcf.gz", "out.vcf.gz"]
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    started = time.time()
    verdict = None
    try:
        st, _, err = sh(cmd, cwd=case_dir, timeout=args.timeout, env=env)
        err = err.decode(errors="replace")
    except subprocess.TimeoutExpired:
        st, err, verdict = None, "", "hang (more than %g s)" % args.timeout
    seconds = time.time() - started
    if verdict is None:
        marks = [m for m in CRASH_MARKS if m in err]
        # 1 and 255 are the driver's failure statuses; others from 128 up are signals.
        if st < 0 or (st >= 128 and st != 255) or marks:
            verdict = "crash (status %s%s)" % (st, ", " + ", ".join(marks) if marks else "")
        elif st == 0:
            verdict = compare(case_dir, bam, err)
    if verdict is None:
        shutil.rmtree(case_dir)
        return number, None, what, seconds, st
    keep = os.path.join(args.keep, "case%05d" % number)
    shutil.rmtree(keep, ignore_errors=True)
    shutil.move(case_dir, keep)
    with open(os.path.join(keep, "CASE"), "w") as f:
        f.write("%s\n%s\ncd %s && %s\n\n%s" % (verdict, what, keep, " ".join(cmd), err[-4000:]))
    return number, verdict, what, seconds, st


def compare(case_dir, bam, err):
    """None when the output holds exactly what the oracle reads from the damaged input."""
    if bam:
        st, theirs, terr = records_of("samtools view in.bam", case_dir)
        if st:
            return "status 0 on a BAM that samtools rejects: " + terr.decode(errors="replace").strip()[:300]
        st, ours, oerr = records_of("samtools view out.bam", case_dir)
        if st:
            return "status 0 with an output samtools cannot read: " + oerr.decode(errors="replace").strip()[:300]
        if ours != theirs:
            return "status 0 with %d records where samtools reads %d" % (ours.count(b"\n"), theirs.count(b"\n"))
        return None
    st, theirs, terr = records_of("bcftools view -H in.vcf.gz", case_dir)
    if st:
        return "status 0 on a VCF that bcftools rejects: " + terr.decode(errors="replace").strip()[:300]
    st, ours, oerr = records_of("bcftools view -H out.vcf.gz", case_dir)
    if st:
        return "status 0 with an output bcftools cannot read: " + oerr.decode(errors="replace").strip()[:300]
    skipped = set(re.findall(r"records on contig (\S+) of the vcf file \S+ are skipped", err))
    if skipped:
        theirs = b"".join(l + b"\n" for l in theirs.splitlines() if l.split(b"\t")[0].decode() not in skipped)
    if ours != theirs:
        return "status 0 with %d records where bcftools reads %d" % (ours.count(b"\n"), theirs.count(b"\n"))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--driver", required=True, help="the driver binary (the ASan build for the real run)")
    ap.add_argument("--cases", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--first", type=int, default=0, help="number of the first case (to rerun a slice)")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=10.0)
    ap.add_argument("--work", help="work folder (default: a new temporary folder, removed when all pass)")
    ap.add_argument("--keep", help="where failing cases are kept (default: WORK/failures)")
    args = ap.parse_args()
    for tool in ("samtools", "bcftools", "bgzip", "tabix"):
        need(tool)
    args.driver = os.path.abspath(args.driver)
    own_work = args.work is None
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="fuzz_inputs_"))
    os.makedirs(args.work, exist_ok=True)
    args.keep = os.path.abspath(args.keep or os.path.join(args.work, "failures"))
    os.makedirs(args.keep, exist_ok=True)
    base = make_base(args.work)
    started = time.time()
    failed = []
    statuses = {}
    slowest = 0.0
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for number, verdict, what, seconds, st in pool.map(lambda n: run_case(args, base, n, args.seed),
                                                             range(args.first, args.first + args.cases)):
            slowest = max(slowest, seconds)
            statuses[st] = statuses.get(st, 0) + 1
            if verdict:
                failed.append(number)
                print("case %d FAILED: %s (%s)" % (number, verdict, what), flush=True)
    print("seed %d, cases %d-%d, %.0f s, slowest case %.1f s; exit statuses: %s" % (
        args.seed, args.first, args.first + args.cases - 1, time.time() - started, slowest,
        ", ".join("%s: %d" % (k, v) for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0])))))
    if failed:
        print("failing cases kept in %s" % args.keep)
    elif own_work:
        shutil.rmtree(args.work)
    print("fuzz_inputs: %d passed, %d failed" % (args.cases - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
