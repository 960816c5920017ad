#!/usr/bin/env python3
"""Runs tools/check_test_tools.py on small trees with planted program calls and checks its verdicts:
a program from a package the list lacks fails, naming program, package and caller; a listed one,
one a listed package depends on, and a word that only looks like a command pass."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "check_test_tools.py")

# A test source that calls samtools and pipes into gawk, and names sort (coreutils: base system).
CPP_CALLS = r'''
TEST(X, Y) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    EXPECT_EQ(run("samtools view a.bam | gawk '{print $1; x = \"a | notaprogram\"}' | sort"), "");
}
'''


def check(files, packages):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**files, "deps/apt-packages.txt": "\n".join(packages) + "\n"}.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True, timeout=300)
        return p.returncode, p.stdout


class CheckTestTools(unittest.TestCase):
    def test_program_of_an_unlisted_package_fails(self):
        status, out = check({"tests/a/x_test.cpp": CPP_CALLS}, ["gawk"])
        self.assertEqual(status, 1, out)
        self.assertIn("program samtools comes from package samtools, which deps/apt-packages.txt does not list; "
                      "used by tests/a/x_test.cpp", out)
        self.assertNotIn("gawk", out)
        self.assertNotIn("notaprogram", out)

    def test_pipe_stage_of_an_unlisted_package_fails(self):
        status, out = check({"tests/a/x_test.cpp": CPP_CALLS}, ["samtools"])
        self.assertEqual(status, 1, out)
        self.assertIn("program gawk comes from package gawk", out)

    def test_listed_packages_and_their_dependencies_pass(self):
        # samtools pulls in libhts3; tabix's bgzip is checked through its own listed package.
        files = {"tests/a/x_test.cpp": CPP_CALLS,
                 "bench/b.sh": "#!/usr/bin/env bash\nbc() { echo local function; }\nbc 1 | bgzip -c > x.gz\n"}
        status, out = check(files, ["samtools", "gawk", "tabix"])
        self.assertEqual(status, 0, out)

    def test_named_tool_that_is_not_installed_fails(self):
        # Spelled in two pieces so that no scan of this file takes it for a call of a real test.
        status, out = check({"tests/a/x_test.cpp": 'ASSERT_TRUE(toolPresent("' + 'morvatel-no-such-tool"));'}, [])
        self.assertEqual(status, 1, out)
        self.assertIn("program morvatel-no-such-tool is not installed; used by tests/a/x_test.cpp", out)

    def test_python_module_of_an_unlisted_package_fails(self):
        status, out = check({"tests/a/check.py": "import pysam\n"}, [])
        self.assertEqual(status, 1, out)
        self.assertIn("python module pysam comes from package python3-pysam", out)
        status, out = check({"tests/a/check.py": "import pysam\nimport json\n"}, ["python3-pysam"])
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
