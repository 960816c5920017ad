#!/usr/bin/env python3
"""Fails when a test reads the shared data set without the ctest label `dataset`.

The test command runs the tests that read the realistic data set (MORVATEL_DATASET) or a set derived
from it once, in the optimised build, and the rest (the unit tier) in every flavour. A test file
names its data-set tests on one line near its top, in gtest patterns joined by ':':

  // dataset tests: Suite.*:Other.Name

and tests/CMakeLists.txt gives the tests those patterns match the ctest label `dataset`. A data-set
test that the line misses would run under the sanitizers too, and a forgotten line costs the
sanitizer run its slowest tests: this check finds them.

A test reads the data set when its body, its fixture, or a function, class or constant of its file
or of a tests/ header it includes (directly or not) does: names MORVATEL_DATASET, calls
dataSetPresent, derivedDataDir or dataSetSlice (tests/support/test_files.h, data_set_slice.h), or
starts one of the data-set makers (bench/make-dataset.sh, make-tn-dataset.sh, make-sv-dataset.sh).
The reach is followed by name through the file: a helper that reads the set makes every test that
calls it a data-set test.

  check_dataset_labels.py --root REPO [--list]

Prints one line per unlabelled data-set test ("FILE: Suite.Name reads the data set ..."), per
labelled test that reads no data set (the patterns of a line apply to the whole test binary), and
per pattern that matches no test of its file (a renamed test leaves one behind); exit 1 then,
0 when every data-set test is labelled. --list prints the data-set tests found, one per line.
"""
import argparse
import fnmatch
import os
import re
import sys

MARK = re.compile(r"^// dataset tests:(.*)$", re.M)
ROOT_USE = re.compile(r"\bMORVATEL_DATASET\b|\b(?:dataSetPresent|derivedDataDir|dataSetSlice)\s*\("
                      r"|make-(?:tn-|sv-)?dataset\.sh")
# The support headers that define the ways in: including them alone reads nothing.
DEFINERS = {"tests/support/test_files.h", "tests/support/data_set_slice.h"}
TEST_MACRO = re.compile(r"^\s*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")
INSTANTIATE = re.compile(r"INSTANTIATE_(?:TYPED_)?TEST_SUITE_P\s*\(\s*(\w*)\s*,\s*(\w+)")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {"inline", "static", "const", "constexpr", "auto", "void", "bool", "int", "std", "string",
            "struct", "class", "return", "if", "for", "while", "namespace", "template", "typename",
            "operator", "size_t", "double", "long", "unsigned", "char", "explicit", "virtual", "override"}


def strip_comments(text):
    """The text with comments blanked (strings kept: the env name is one), lines kept in place."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(text[i:j])
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def items(code):
    """Top-level items of a C++ file (functions, classes, tests, declarations), namespaces opened.
    Braces inside parentheses (a default argument "= {}") end no item."""
    found, start, depth, parens, i, n = [], 0, 0, 0, 0, len(code)
    stack = []
    while i < n:
        c = code[i]
        if code.startswith('R"', i) and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', code[i:])
            if m:
                end = code.find(")" + m.group(1) + '"', i)
                i = n if end < 0 else end + len(m.group(1)) + 2
                continue
        if c in "\"'":
            j = i + 1
            while j < n and code[j] != c and code[j] != "\n":
                j += 2 if code[j] == "\\" else 1
            i = j + 1
            continue
        if depth == 0 and c == "(":
            parens += 1
        elif depth == 0 and c == ")":
            parens = max(0, parens - 1)
        elif c == "{":
            head = code[start:i]
            if depth == 0 and parens == 0 and re.search(r"(^|\s)(namespace(\s+[\w:]+)?|extern\s+\"C\")\s*$", head):
                stack.append("ns")
                start = i + 1
            else:
                stack.append("blk")
                depth += 1
        elif c == "}":
            kind = stack.pop() if stack else "blk"
            if kind == "ns":
                start = i + 1
            else:
                depth -= 1
                if depth == 0 and parens == 0:
                    # A class ends at its ';', a function at its '}'.
                    j = i + 1
                    while j < n and code[j] in " \t\n":
                        j += 1
                    if j < n and code[j] == ";":
                        i = j
                    found.append(code[start:i + 1])
                    start = i + 1
        elif c == ";" and depth == 0 and parens == 0:
            found.append(code[start:i + 1])
            start = i + 1
        elif c == "#" and depth == 0 and (i == 0 or code[i - 1] == "\n"):
            j = code.find("\n", i)
            j = n if j < 0 else j
            start = j
            i = j
            continue
        i += 1
    return [t for t in found if t.strip()]


def defined_names(item):
    """The names an item defines for the rest of the file (its class, function or variable)."""
    names = set()
    for m in re.finditer(r"\b(?:class|struct|enum(?:\s+class)?|using)\s+(\w+)", item):
        names.add(m.group(1))
    head = item.split("{", 1)[0]
    m = re.search(r"(\w+)\s*\(", head)
    if m and m.group(1) not in KEYWORDS:
        names.add(m.group(1))
    m = re.search(r"(\w+)\s*(?:=|\{|;)", head if "(" not in head else head.split("(", 1)[0])
    if m and m.group(1) not in KEYWORDS:
        names.add(m.group(1))
    return names


class Source:
    def __init__(self, root, rel):
        self.rel = rel
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            self.text = f.read()
        code = strip_comments(self.text)
        self.includes = INCLUDE.findall(code)
        self.items = items(code)
        self.instantiations = {}
        for m in INSTANTIATE.finditer(code):
            self.instantiations.setdefault(m.group(2), []).append(m.group(1))
        self.patterns = []
        for m in MARK.finditer(self.text):
            self.patterns += [p.strip() for p in m.group(1).split(":") if p.strip()]


def resolve(root, src_rel, inc):
    """The tests/ file an #include "..." names, or None."""
    for base in (os.path.dirname(src_rel), "tests"):
        rel = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(os.path.join(root, rel)):
            return rel
    return None


def analyse(root):
    """Maps each test source to (its data-set tests as gtest names, its Source)."""
    sources = {}
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "tests")):
        dirnames[:] = [d for d in dirnames if d != "data"]
        for f in filenames:
            if f.endswith((".cpp", ".h", ".hpp")):
                rel = os.path.relpath(os.path.join(dirpath, f), root)
                sources[rel] = Source(root, rel)

    tainted_names = {}

    def names_of(rel, seen):
        """The names defined by `rel` and the headers it includes that reach the data set."""
        if rel in tainted_names:
            return tainted_names[rel]
        if rel in seen:
            return set()
        seen.add(rel)
        src = sources[rel]
        inherited = set()
        for inc in src.includes:
            h = resolve(root, rel, inc)
            if h and h in sources and h not in DEFINERS:
                inherited |= names_of(h, seen)
        names = set(inherited)
        done = [False] * len(src.items)
        changed = True
        while changed:
            changed = False
            for k, it in enumerate(src.items):
                if done[k] or TEST_MACRO.match(it):
                    continue
                if ROOT_USE.search(it) or names & set(IDENT.findall(it)):
                    done[k] = True
                    changed = True
                    names |= defined_names(it)
        tainted_names[rel] = names
        return names

    result = {}
    for rel, src in sorted(sources.items()):
        if not rel.endswith(".cpp"):
            continue
        names = names_of(rel, set())
        tests = []
        for it in src.items:
            m = TEST_MACRO.match(it)
            if not m:
                continue
            kind, suite, name = m.groups()
            body = it[m.end():]
            if ROOT_USE.search(body) or names & set(IDENT.findall(body)) or (kind != "TEST" and suite in names):
                tests.append((kind, suite, name))
        result[rel] = (tests, src)
    return result


def gtest_names(kind, suite, name, src):
    """The names gtest lists a test under, as the marker patterns are matched against."""
    if kind == "TEST_P":
        return ["%s/%s.%s/0" % (p or "P", suite, name) for p in src.instantiations.get(suite, ["P"])]
    if kind in ("TYPED_TEST", "TYPED_TEST_P"):
        return ["%s/0.%s" % (suite, name)]
    return ["%s.%s" % (suite, name)]


def all_tests(src):
    for it in src.items:
        m = TEST_MACRO.match(it)
        if m:
            yield m.groups()


def matches(pattern, names):
    return any(fnmatch.fnmatchcase(n, pattern) for n in names)


def binary_of(rel):
    """The test binary a source belongs to (tests/CMakeLists.txt): base and readdata whole, the
    files of tests/algo itself, each algo family folder, and each other folder."""
    parts = rel.split("/")
    if parts[1] in ("base", "readdata"):
        return parts[1]
    if parts[1] == "algo" and len(parts) > 3:
        return parts[2]
    return "/".join(parts[1:-1])


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args(argv)
    bad = 0
    found = analyse(a.root)
    patterns = {}
    for rel, (tests, src) in found.items():
        patterns.setdefault(binary_of(rel), []).extend(src.patterns)
    for rel, (tests, src) in found.items():
        if a.list:
            for kind, suite, name in tests:
                print("%s: %s" % (rel, gtest_names(kind, suite, name, src)[0]))
            continue
        for kind, suite, name in tests:
            names = gtest_names(kind, suite, name, src)
            if not any(matches(p, names) for p in src.patterns):
                print("%s: %s reads the data set (MORVATEL_DATASET or a set made from it) but the file's "
                      "\"// dataset tests:\" line does not name it" % (rel, names[0]))
                bad = 1
        # The patterns of a binary apply to all its files: a unit test they match would lose its
        # sanitizer run.
        reading = set(tests)
        for t in all_tests(src):
            names = gtest_names(*t, src)
            hit = [p for p in patterns.get(binary_of(rel), []) if matches(p, names)]
            if hit and t not in reading:
                print("%s: %s is labelled `dataset` (by %s) but reads no data set: the sanitizer run "
                      "would leave it out" % (rel, names[0], hit[0]))
                bad = 1
        every = [gtest_names(*t, src) for t in all_tests(src)]
        for p in src.patterns:
            if not any(matches(p, names) for names in every):
                print("%s: the dataset pattern %s matches no test of the file" % (rel, p))
                bad = 1
    if not a.list and not bad:
        print("every data-set test is labelled `dataset`")
    return bad


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
