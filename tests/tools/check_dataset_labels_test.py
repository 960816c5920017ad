#!/usr/bin/env python3
"""Runs tools/check_dataset_labels.py on small trees of planted test files and checks its verdicts:
a test that reads the data set directly, through a helper of its file, through its fixture or
through a header of tests/ fails without its label and passes with it; a labelled test that reads
nothing fails, and so does a pattern that matches no test."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "check_dataset_labels.py")

# The names the checker follows, spelled in pieces so that no scan of this file finds them.
PRESENT = "dataSet" + "Present"
ENV = "MORVATEL_" + "DATASET"

SUPPORT = {"tests/support/test_files.h": "inline bool %s(std::string* d) { return getenv(\"%s\"); }\n"
                                         % (PRESENT, ENV)}

FILE = r'''#include "support/test_files.h"
#include "sv_set.h"

namespace {
// A helper that reads the set, two calls away from the test.
std::string dataSet() {
    std::string d;
    testsupport::%(present)s(&d);
    return d;
}
// A default argument in braces ends no definition: the body after it still reads the set.
std::string bamOf(const std::vector<int>& unused = {}) { return dataSet() + "/sample1.bam"; }

class Fixture : public ::testing::Test {
protected:
    void SetUp() override { ds_ = std::getenv("%(env)s"); }
    std::string ds_;
};
}  // namespace

TEST(Unit, SmallFixture) { EXPECT_EQ(run("echo {}"), "{}\n"); }
TEST(Direct, Helper) { EXPECT_FALSE(bamOf().empty()); }
TEST_F(Fixture, Reads) { EXPECT_FALSE(ds_.empty()); }
TEST(Derived, Header) { EXPECT_TRUE(svSet()); }
''' % {"present": PRESENT, "env": ENV}

HEADER = '''#pragma once
#include "support/test_files.h"
inline bool svSet() { std::string d; return testsupport::%s(&d); }
''' % PRESENT


def check(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**SUPPORT, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout


class CheckDatasetLabels(unittest.TestCase):
    def test_every_way_in_without_the_label_fails(self):
        status, out = check({"tests/algo/fam/x_test.cpp": FILE, "tests/algo/fam/sv_set.h": HEADER})
        self.assertEqual(status, 1, out)
        for name in ("Direct.Helper", "Fixture.Reads", "Derived.Header"):
            self.assertIn("tests/algo/fam/x_test.cpp: %s reads the data set" % name, out)
        self.assertNotIn("Unit.SmallFixture", out)

    def test_labelled_tests_pass(self):
        mark = "// dataset tests: Direct.*:Fixture.Reads:Derived.Header\n"
        status, out = check({"tests/algo/fam/x_test.cpp": mark + FILE, "tests/algo/fam/sv_set.h": HEADER})
        self.assertEqual(status, 0, out)

    def test_a_label_on_a_unit_test_of_the_binary_fails(self):
        # The other file's pattern reaches this binary's unit test too.
        mark = "// dataset tests: Direct.*:Fixture.Reads:Derived.Header\n"
        other = "// dataset tests: Unit.*\nTEST(Other, X) {}\n"
        status, out = check({"tests/algo/fam/x_test.cpp": mark + FILE, "tests/algo/fam/sv_set.h": HEADER,
                             "tests/algo/fam/y_test.cpp": other})
        self.assertEqual(status, 1, out)
        self.assertIn("Unit.SmallFixture is labelled `dataset` (by Unit.*) but reads no data set", out)
        self.assertIn("tests/algo/fam/y_test.cpp: the dataset pattern Unit.* matches no test of the file", out)

    def test_parameterised_tests_match_by_their_instantiated_names(self):
        text = ('// dataset tests: */Runs.*\n#include "support/test_files.h"\n'
                'class Runs : public ::testing::TestWithParam<int> {};\n'
                'TEST_P(Runs, Whole) { std::string d; ASSERT_TRUE(testsupport::%s(&d)); }\n'
                'INSTANTIATE_TEST_SUITE_P(Sizes, Runs, ::testing::Values(1, 2));\n' % PRESENT)
        self.assertEqual(check({"tests/e2e/p_test.cpp": text})[0], 0)
        status, out = check({"tests/e2e/p_test.cpp": text.replace("*/Runs.*", "Runs.*")})
        self.assertEqual(status, 1, out)
        self.assertIn("Sizes/Runs.Whole/0 reads the data set", out)


if __name__ == "__main__":
    unittest.main()
