#!/usr/bin/env python3
"""Registers a gtest binary's tests with ctest, the quick ones a few dozen to a process.

Every start of a sanitizer-built test program costs about half a CPU-second before its first test
runs (the sanitizers register hundreds of thousands of globals), and the suite has nearly two
thousand tests: one process per test spends more on starts than on most tests. Given the tests'
costs from an earlier run (ctest's CTestCostData.txt of the optimised build, whose tests run one to
a process), this puts each slow test in a ctest test of its own, as before, and the quick ones in
groups run by one process each (--gtest_filter=A.x:B.y:...). Without costs every test gets its own
ctest test. Nothing is left out: every listed test runs once, in exactly one ctest test.

Writes a CTest script of add_test/set_tests_properties calls:

  ctest_groups.py --binary BIN --workdir DIR --target NAME --out FILE
                  [--concurrency FILTER [--only-concurrency]] [--dataset FILTER] [--no-groups]
                  [--costs FILE] [--timeout S] [--alone-above S] [--group-cost S] [--group-size N]

Tests matching the gtest filter --concurrency (patterns joined by ':') get the ctest label
`concurrency`, those matching --dataset the label `dataset` (the tests that read the shared data
set, which the sanitizer run leaves out), a test matching both gets both; tests are grouped only
with tests of the same labels. With --only-concurrency the concurrency tests are the only ones
registered. --no-groups registers every test alone (the optimised build, whose run measures the
costs). --costs defaults to $MORVATEL_TEST_COSTS.
A group is named "NAME:group.K" and its properties carry its summed cost, so that ctest starts
the costly ones first. A group is never marked skipped as a whole: every test process writes a
gtest XML report (REPORTS/NAME.K.xml, REPORTS = the work dir's gtest-reports/), and

  ctest_groups.py --skipped REPORTS

prints the skipped tests of all reports as "name<TAB>reason" lines (scripts/test.sh checks them).
Exit 0 on success; 1 when the binary cannot list its tests; 2 on bad usage.
"""
import glob
import xml.etree.ElementTree as ET
import argparse
import hashlib
import os
import subprocess
import sys


def list_tests(binary, gtest_filter, workdir):
    """The binary's tests as (filter name, ctest name) pairs, in the binary's order.

    The ctest name is the one gtest_discover_tests gives: the full name, followed by the listing's
    comment ("  # GetParam() = ...") when there is one, so that costs recorded under one
    registration are found under the other.
    """
    cmd = [binary, "--gtest_list_tests"]
    if gtest_filter:
        cmd.append("--gtest_filter=" + gtest_filter)
    out = subprocess.run(cmd, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=120, check=True).stdout.decode("utf-8", "replace")
    return parse_listing(out)


def parse_listing(text):
    tests = []
    suite = None
    for line in text.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            # "Suite." or "Prefix/Suite/0.  # TypeParam = int"
            suite = line.split("#", 1)[0].strip()
            continue
        if suite is None:
            continue
        body = line.strip()
        name, _, comment = body.partition("#")
        name = name.strip()
        if not name or name.startswith("DISABLED_") or suite.startswith("DISABLED_"):
            continue
        full = suite + name
        ctest_name = full + ("  #" + comment if comment else "")
        tests.append((full, ctest_name))
    return tests


def read_costs(path):
    """ctest's cost file: "name runs seconds" lines (the name may hold spaces), then "---" and
    the names of the tests that failed last time."""
    costs = {}
    if not path or not os.path.isfile(path):
        return costs
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("---"):
                break
            parts = line.rsplit(" ", 2)
            if len(parts) != 3:
                continue
            try:
                costs[parts[0]] = float(parts[2])
            except ValueError:
                continue
    return costs


def plan(tests, costs, alone_above, group_cost, group_size):
    """Splits the tests into ctest tests: a list of (kind, members, cost), kind "alone" or "group".

    A test runs alone when it has no known cost (a new test, or no costs at all) or costs more than
    alone_above; the others fill groups in listing order until a group's cost reaches group_cost or
    it holds group_size tests. A group of one is registered as that test alone.
    """
    units = []
    cur, cur_cost = [], 0.0

    def flush():
        nonlocal cur, cur_cost
        if len(cur) == 1:
            units.append(("alone", cur, cur_cost))
        elif cur:
            units.append(("group", cur, cur_cost))
        cur, cur_cost = [], 0.0

    for t in tests:
        c = costs.get(t[1])
        if c is None or c > alone_above:
            units.append(("alone", [t], c if c is not None else 0.0))
            continue
        cur.append(t)
        cur_cost += c
        if cur_cost >= group_cost or len(cur) >= group_size:
            flush()
    flush()
    return units


def bracket(s):
    """A CMake bracket argument holding s unchanged."""
    eq = "="
    while ("]" + eq + "]") in s:
        eq += "="
    return "[" + eq + "[" + s + "]" + eq + "]"


def write_script(out, binary, workdir, target, units, label, timeout, start_index):
    lines = []
    k = start_index
    reports = os.path.join(workdir, "gtest-reports")
    for kind, members, cost in units:
        k += 1
        props = ["WORKING_DIRECTORY", bracket(workdir), "TIMEOUT", str(timeout), "COST", "%.3f" % cost]
        if label:
            props += ["LABELS", '"%s"' % label if ";" in label else label]
        if kind == "alone":
            name = members[0][1]
        else:
            name = "%s:group.%d" % (target, k)
        filt = ":".join(m[0] for m in members)
        report = os.path.join(reports, "%s.%d.xml" % (target, k))
        lines.append("add_test(%s %s %s %s)" % (bracket(name), bracket(binary),
                                                bracket("--gtest_filter=" + filt),
                                                bracket("--gtest_output=xml:" + report)))
        lines.append("set_tests_properties(%s PROPERTIES %s)" % (bracket(name), " ".join(props)))
    out.write("\n".join(lines) + ("\n" if lines else ""))
    return k


def skipped_in_reports(reports):
    """(name, reason) of every skipped test in the gtest XML reports under `reports`."""
    found = []
    for path in sorted(glob.glob(os.path.join(reports, "*.xml"))):
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:
            raise RuntimeError("%s: unreadable gtest report: %s" % (path, e))
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if skipped is None:
                continue
            message = skipped.get("message", "")
            # "file:line" first, then the reason the test gave.
            reason = " ".join(l.strip() for l in message.split("\n")[1:] if l.strip())
            found.append((case.get("classname", "") + "." + case.get("name", ""), reason))
    return found


def main(argv):
    if len(argv) == 2 and argv[0] == "--skipped":
        try:
            for name, reason in skipped_in_reports(argv[1]):
                print("%s\t%s" % (name, reason))
        except RuntimeError as e:
            print("ctest_groups.py: %s" % e, file=sys.stderr)
            return 1
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--concurrency", default="")
    ap.add_argument("--only-concurrency", action="store_true")
    ap.add_argument("--dataset", default="")
    ap.add_argument("--no-groups", action="store_true")
    ap.add_argument("--costs", default=os.environ.get("MORVATEL_TEST_COSTS", ""))
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--alone-above", type=float, default=3.0)
    ap.add_argument("--group-cost", type=float, default=6.0)
    ap.add_argument("--group-size", type=int, default=60)
    a = ap.parse_args(argv)
    if a.group_size < 1 or a.group_cost <= 0 or a.alone_above < 0:
        ap.error("group size and cost must be positive")

    # Listing a sanitizer-built binary's tests costs a second or two: a script made from the same
    # binary, costs and options is kept.
    key = hashlib.sha1()
    key.update(repr(argv).encode())
    for path in (a.binary, a.costs, os.path.abspath(__file__)):
        if path and os.path.isfile(path):
            st = os.stat(path)
            key.update(("%s %d %d" % (path, st.st_mtime_ns, st.st_size)).encode())
    stamp = "# made for " + key.hexdigest() + "\n"
    # Reports of an earlier ctest run of this binary would be read as this run's.
    os.makedirs(os.path.join(a.workdir, "gtest-reports"), exist_ok=True)
    for old in glob.glob(os.path.join(a.workdir, "gtest-reports", a.target + ".*.xml")):
        os.remove(old)
    try:
        with open(a.out, encoding="utf-8") as f:
            if f.readline() == stamp:
                return 0
    except OSError:
        pass

    costs = read_costs(a.costs)
    try:
        # The labels of each test, from gtest's own matching of the filters: [(tests, label), ...]
        # in the binary's order, one entry per set of labels.
        everything = list_tests(a.binary, "", a.workdir)
        marked = {}
        for label, filt in (("concurrency", a.concurrency), ("dataset", a.dataset)):
            if filt:
                for t in list_tests(a.binary, filt, a.workdir):
                    marked.setdefault(t[0], []).append(label)
        sets, index = [], {}
        for t in everything:
            labels = marked.get(t[0], [])
            if a.only_concurrency and "concurrency" not in labels:
                continue
            label = ";".join(labels) or None
            if label not in index:
                index[label] = len(sets)
                sets.append(([], label))
            sets[index[label]][0].append(t)
    except (subprocess.SubprocessError, OSError) as e:
        print("ctest_groups.py: cannot list the tests of %s: %s" % (a.binary, e), file=sys.stderr)
        return 1

    tmp = a.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(stamp)
        k = 0
        for tests, label in sets:
            units = plan(tests, costs, a.alone_above, a.group_cost, 1 if a.no_groups else a.group_size)
            k = write_script(out, a.binary, a.workdir, a.target, units, label, a.timeout, k)
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
