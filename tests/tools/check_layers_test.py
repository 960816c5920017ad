#!/usr/bin/env python3
"""Runs tools/check_layers.py on the fixture trees of tests/data/layers and checks its verdicts:
the exit status and the exact set of violation lines."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CHECKER = os.path.join(REPO, "tools", "check_layers.py")
FIXTURES = os.path.join(REPO, "tests", "data", "layers")


def run(tree, doc=None):
    args = [sys.executable, CHECKER, os.path.join(FIXTURES, tree, "src")]
    if doc is not None:
        args += ["--doc", os.path.join(FIXTURES, tree, "docs", doc)]
    p = subprocess.run(args, capture_output=True, text=True, timeout=60)
    return p.returncode, [line for line in p.stdout.splitlines() if line], p.stderr


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        status, lines, _ = run("clean", "architecture.md")
        self.assertEqual(lines, [])
        self.assertEqual(status, 0)

    def test_missing_doc_skips_only_the_folder_check(self):
        status, lines, err = run("clean", "no_such_doc.md")
        self.assertEqual((status, lines), (0, []))
        self.assertIn("folder names not checked", err)

    def test_folder_missing_from_doc_fails(self):
        status, lines, _ = run("clean", "incomplete.md")
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("folder src/readdata/vcf is not named in "), lines)

    def test_wrong_direction_includes_fail_one_line_each(self):
        status, lines, _ = run("wrong_direction")
        self.assertEqual(status, 1)
        expected = [
            ("algo/algo.cpp:2: includes algo/caller/caller.h: ",
             "the algo framework may not include the family algo/caller"),
            ("base/timer.cpp:1: includes driver/main.h: ", "base may not include driver"),
            ("readdata/bam/record.h:2: includes readdata/vcf/variant.h: ",
             "readdata/bam may not include readdata/vcf"),
            ("readdata/io/handle.cpp:1: includes readdata/reads/read.h: ",
             "readdata/io may not include readdata/reads"),
            ("readdata/reference/locus.cpp:3: includes algo/algo.h: ",
             "readdata may not include algo"),
            ("tools/gen.cpp: folder tools belongs to no layer", ""),
            # The wrong include in locus.cpp also closes a loop with algo.h, which includes locus.h,
            # and so one of their folders.
            ("module loop among algo/algo, readdata/reference/locus: ", ""),
            ("folder loop among algo, readdata/reference: ", "readdata/reference/locus.cpp:3"),
        ]
        self.assertEqual(len(lines), len(expected), "\n".join(lines))
        for line, (prefix, why) in zip(sorted(lines), sorted(expected)):
            self.assertTrue(line.startswith(prefix), line)
            self.assertIn(why, line)

    def test_module_loops_fail_once_per_loop(self):
        status, lines, _ = run("loop")
        self.assertEqual(status, 1)
        self.assertEqual(sorted(lines), [
            "module loop among base/http/auth, base/http/client, base/http/proxy: "
            "base/http/auth -> base/http/client -> base/http/proxy -> base/http/auth",
            "module loop among readdata/io/bgzf, readdata/io/handle: "
            "readdata/io/bgzf -> readdata/io/handle -> readdata/io/bgzf",
        ])

    def test_folder_loops_fail_once_per_loop_without_a_module_loop(self):
        # No two modules include each other; two pairs of folders do, one of them a folder and the
        # folder nested in it. Each line names an include that makes each step.
        status, lines, _ = run("folder_loop")
        self.assertEqual(status, 1)
        self.assertEqual(sorted(lines), [
            "folder loop among algo/caller, algo/notes: "
            "algo/caller -> algo/notes (algo/caller/caller.h:3), "
            "algo/notes -> algo/caller (algo/notes/caller_notes.cpp:2)",
            "folder loop among algo/detect, algo/detect/inner: "
            "algo/detect -> algo/detect/inner (algo/detect/inner_user.cpp:3), "
            "algo/detect/inner -> algo/detect (algo/detect/inner/detector.h:2)",
        ])

    def test_definitions_in_another_stems_module_fail_one_line_each(self):
        # write.cpp has no header; what it defines for encode.h ties encode to it unseen by the
        # include graph. The part file, the weak hook, internal linkage, the member, the comment
        # and the string of the same tree must not count.
        status, lines, _ = run("cross_stem")
        self.assertEqual(status, 1)
        self.assertEqual(sorted(lines), [
            "readdata/cram/write.cpp:18: defines ctr_flush, declared in readdata/cram/encode.h: "
            "a function belongs to the module of the header that declares it",
            "readdata/cram/write.cpp:23: defines blk_size, declared in readdata/cram/encode.h: "
            "a function belongs to the module of the header that declares it",
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
