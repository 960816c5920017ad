#!/usr/bin/env python3
"""Checks tools/ctest_groups.py, which registers a gtest binary's tests with ctest, the quick ones
several to a process: on a real test binary (argv[1]) every listed test runs exactly once over the
generated ctest tests, whatever the costs; slow and unknown tests stay alone under their ctest
names; skipped tests are found in the gtest reports with their reasons; and the listing, cost file
and grouping rules hold on their edge cases."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "ctest_groups.py")
sys.path.insert(0, os.path.dirname(TOOL))
import ctest_groups  # noqa: E402

BINARY = None

BRACKET = re.compile(r"\[(=*)\[(.*?)\]\1\]", re.S)


def parse_script(text):
    """The generated script's add_test calls as (name, argv) and the properties per name."""
    tests, props = [], {}
    for line in text.splitlines():
        args = [m.group(2) for m in BRACKET.finditer(line)]
        if line.startswith("add_test("):
            tests.append((args[0], args[1:]))
        elif line.startswith("set_tests_properties("):
            props[args[0]] = line
    return tests, props


def generate(binary, costs_text, *extra, run=False):
    """Makes the script for `binary` and returns its tests, their properties and the tests each
    selects: gtest's own listing of each generated filter, or with `run`, the tests the gtest
    report of each generated command says ran."""
    with tempfile.TemporaryDirectory() as d:
        costs = os.path.join(d, "costs.txt")
        with open(costs, "w") as f:
            f.write(costs_text)
        out = os.path.join(d, "t.cmake")
        work = os.path.join(d, "work")
        os.makedirs(work)
        p = subprocess.run([sys.executable, TOOL, "--binary", binary, "--workdir", work,
                            "--target", "x_tests", "--out", out, "--costs", costs, *extra],
                           capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            raise AssertionError(p.stderr)
        with open(out) as f:
            text = f.read()
        tests, props = parse_script(text)
        ran = []
        for name, argv in tests:
            report = [a for a in argv if a.startswith("--gtest_output=xml:")][0][len("--gtest_output=xml:"):]
            if not run:
                listing = subprocess.run([a for a in argv if not a.startswith("--gtest_output")]
                                         + ["--gtest_list_tests"], cwd=work, capture_output=True,
                                         text=True, timeout=300, check=True).stdout
                ran += [t[0] for t in ctest_groups.parse_listing(listing)]
                continue
            r = subprocess.run(argv, cwd=work, capture_output=True, text=True, timeout=600)
            if r.returncode != 0:
                raise AssertionError("%s failed:\n%s" % (name, r.stdout[-3000:]))
            for case in ET.parse(report).getroot().iter("testcase"):
                ran.append(case.get("classname") + "." + case.get("name"))
        return tests, props, ran


class RealBinary(unittest.TestCase):
    def listed(self):
        return [t[0] for t in ctest_groups.list_tests(BINARY, "", os.getcwd())]

    def test_every_test_runs_once_grouped_or_not(self):
        names = self.listed()
        self.assertGreaterEqual(len(names), 4)
        cases = {
            "no costs": "",
            "all quick": "".join("%s 1 0.01\n" % n for n in names),
            "one slow": "".join("%s 1 %s\n" % (n, "50" if i == 1 else "0.01") for i, n in enumerate(names)),
        }
        for label, costs in cases.items():
            with self.subTest(label):
                # One case runs the commands for real; the others ask gtest what they select.
                tests, props, ran = generate(BINARY, costs, run=(label == "one slow"))
                self.assertEqual(sorted(ran), sorted(names))
                if label == "no costs":
                    self.assertEqual([t[0] for t in tests], names)
                if label == "all quick":
                    self.assertEqual(len(tests), 1)
                    self.assertEqual(tests[0][0], "x_tests:group.1")
                if label == "one slow":
                    self.assertIn(names[1], [t[0] for t in tests])

    def test_concurrency_tests_are_labelled_and_only_they_with_only_concurrency(self):
        names = self.listed()
        conc = names[0]
        costs = "".join("%s 1 0.01\n" % n for n in names)
        tests, props, ran = generate(BINARY, costs, "--concurrency", conc)
        self.assertEqual(sorted(ran), sorted(names))
        labelled = [n for n, line in props.items() if "LABELS concurrency" in line]
        self.assertEqual(labelled, [conc])
        tests, props, ran = generate(BINARY, costs, "--concurrency", conc, "--only-concurrency")
        self.assertEqual(ran, [conc])

    def test_dataset_tests_are_labelled_grouped_apart_and_may_be_concurrency_tests_too(self):
        names = self.listed()
        conc, both, ds = names[0], names[1], names[2]
        costs = "".join("%s 1 0.01\n" % n for n in names)
        tests, props, ran = generate(BINARY, costs, "--concurrency", conc + ":" + both,
                                     "--dataset", both + ":" + ds)
        self.assertEqual(sorted(ran), sorted(names))
        labels = {n: re.search(r"LABELS ([^\s)]+)", line).group(1) if "LABELS" in line else ""
                  for n, line in props.items()}
        self.assertEqual(labels[conc], "concurrency")
        self.assertEqual(labels[both], '"concurrency;dataset"')
        self.assertEqual(labels[ds], "dataset")
        # The quick unlabelled tests share groups, which hold no labelled test.
        self.assertTrue(all(v == "" for n, v in labels.items() if n not in (conc, both, ds)))
        self.assertLess(len(tests), len(names))
        # Without groups every test is a ctest test of its own under its own name.
        tests, props, ran = generate(BINARY, costs, "--dataset", ds, "--no-groups")
        self.assertEqual(sorted(t[0] for t in tests), sorted(names))
        self.assertEqual(sorted(ran), sorted(names))


class Rules(unittest.TestCase):
    def test_listing(self):
        text = ("Plain.\n  A\n  DISABLED_B\n"
                "Pre/Param.\n  Case/0  # GetParam() = 4-byte object <00-00 00-00>\n"
                "Typed/0.  # TypeParam = int\n  Works\n"
                "DISABLED_Suite.\n  C\n")
        self.assertEqual(ctest_groups.parse_listing(text), [
            ("Plain.A", "Plain.A"),
            ("Pre/Param.Case/0", "Pre/Param.Case/0  # GetParam() = 4-byte object <00-00 00-00>"),
            ("Typed/0.Works", "Typed/0.Works"),
        ])

    def test_cost_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("A.b 3 1.5\nP/Q.c/0  # GetParam() = \"x y\" 1 0.25\nbroken line\n---\nA.b\n")
        try:
            self.assertEqual(ctest_groups.read_costs(f.name),
                             {"A.b": 1.5, 'P/Q.c/0  # GetParam() = "x y"': 0.25})
        finally:
            os.unlink(f.name)
        self.assertEqual(ctest_groups.read_costs("/nonexistent/costs"), {})

    def test_plan(self):
        t = [("T.%d" % i, "T.%d" % i) for i in range(6)]
        costs = {"T.0": 0.5, "T.1": 0.5, "T.2": 10.0, "T.3": 0.5, "T.5": 0.5}
        units = ctest_groups.plan(t, costs, alone_above=3, group_cost=0.9, group_size=60)
        shape = [(k, [m[0] for m in ms]) for k, ms, _ in units]
        # T.2 is slow and T.4 has no cost: alone; the others fill groups up to 0.9 s.
        self.assertEqual(shape, [("group", ["T.0", "T.1"]), ("alone", ["T.2"]), ("alone", ["T.4"]),
                                 ("group", ["T.3", "T.5"])])
        # A last group of one is a test alone.
        units = ctest_groups.plan(t[:3], {"T.0": 0.5, "T.1": 0.5, "T.2": 0.5}, alone_above=3,
                                  group_cost=0.9, group_size=60)
        self.assertEqual([(k, len(ms)) for k, ms, _ in units], [("group", 2), ("alone", 1)])
        units = ctest_groups.plan(t, {n: 0.01 for n, _ in t}, alone_above=3, group_cost=9, group_size=4)
        self.assertEqual([len(ms) for _, ms, _ in units], [4, 2])

    def test_bracket_holds_any_text(self):
        for s in ["a", "x]]y", "x]=]y]==]", ""]:
            m = BRACKET.fullmatch(ctest_groups.bracket(s))
            self.assertIsNotNone(m)
            self.assertEqual(m.group(2), s)

    def test_skipped_tests_from_reports(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "x.1.xml"), "w") as f:
                f.write('<testsuites><testsuite name="S">'
                        '<testcase name="a" classname="S"/>'
                        '<testcase name="b/1" classname="P/S"><skipped message="f.cpp:3&#x0A;no huge pages&#x0A;here"/></testcase>'
                        '</testsuite></testsuites>')
            self.assertEqual(ctest_groups.skipped_in_reports(d), [("P/S.b/1", "no huge pages here")])
            with open(os.path.join(d, "x.2.xml"), "w") as f:
                f.write("<testsuites><testsuite")
            with self.assertRaises(RuntimeError):
                ctest_groups.skipped_in_reports(d)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
