#!/usr/bin/env python3
"""Groups the sources of one test binary for a unity build: files whose file-level names (helpers
in anonymous namespaces, constants, structs, macros) clash never share a group, so no test source
has to be written for unity builds. A name clashes with the same name declared by another file or
by a project header another file includes ("..." includes, found beside the file, in tests/ and in
src/). A file with the line "// own translation unit" (a test of what happens across units) gets a
group of its own. Prints "target|file|group" lines for CMake, groups of at most N files. All the
targets of a build go through one call: the headers are read once, and the interpreter starts once.

  unity_groups.py N --target name file.cpp... [--target name file.cpp...]...
"""
import functools
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE_DIRS = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "src")]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# A using-declaration brings a name in; two files bringing in the same entity do not clash.
USING_DECLARATION = re.compile(r"^using\s+(?!namespace\b)([\w:]*::(\w+))\s*;")

# Declarations at column 0 (the project's style indents nothing inside namespaces): the name each
# one declares. A clash that is missed here shows as a compile error of the unity build.
PATTERNS = [
    re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)\s*(?:[:{;]|final)"),
    re.compile(r"^using\s+(\w+)\s*="),
    USING_DECLARATION,
    re.compile(r"^typedef\s.*?\b(\w+)\s*;"),
    re.compile(r"^#\s*define\s+(\w+)"),
    # variables: [static] [const|constexpr|inline]... type name = / { / [ / ;
    re.compile(r"^(?:static\s+|inline\s+|const\s+|constexpr\s+|thread_local\s+)*[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:=|\{|\[|;)"),
    # functions: return type then name( at column 0, not a macro call such as TEST(
    re.compile(r"^(?:static\s+|inline\s+|constexpr\s+)*(?:template\s*<[^>]*>\s*)?[\w:<>,\*&]+(?:\s+[\w:<>,\*&]+)*\s+[\*&]?(\w+)\s*\("),
]
KEYWORDS = {"return", "namespace", "if", "for", "while", "switch", "else", "using", "operator", "main"}


OWN_UNIT = "// own translation unit"


NAMED_NAMESPACE = re.compile(r"^namespace\s+([\w:]+)\s*\{")
USING_DIRECTIVE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;")
NAMESPACE_END = re.compile(r"^\}.*//\s*namespace\b")


def scan(path):
    """(names, spaced, used) of a source: the names it declares at global scope or in its anonymous
    namespace; those it declares in named namespaces, by namespace (they cannot clash unless a
    using-directive brings them in); and the namespaces its using-directives bring in. None when the
    file must stay a translation unit of its own."""
    found = {}  # name -> the entity a using-declaration names, None for a declaration
    spaced, used = {}, set()
    stack = []  # the named namespaces open, each closed by a "}  // namespace x" line
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.strip() == OWN_UNIT:
                return None
            m = NAMED_NAMESPACE.match(line)
            if m:
                stack.append(m.group(1))
                continue
            if NAMESPACE_END.match(line):
                if stack:
                    stack.pop()
                continue
            m = USING_DIRECTIVE.match(line)
            if m and not stack:
                used.add(m.group(1).lstrip(":"))
                continue
            if not line or line[0] in " \t/}{#" and not line.startswith("#define"):
                continue
            if line.startswith(("TEST", "INSTANTIATE_", "namespace", "using namespace", "}")):
                continue
            into = spaced.setdefault("::".join(stack), {}) if stack else found
            for p in PATTERNS:
                m = p.match(line)
                if m and p is USING_DECLARATION:
                    into[m.group(2)] = m.group(1).lstrip(":")
                    break
                if m and m.group(1) not in KEYWORDS:
                    into[m.group(1)] = None
                    break
    return found, spaced, used


def includes(path):
    """The project headers a file includes directly."""
    found = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if not m:
                continue
            for d in [os.path.dirname(path)] + INCLUDE_DIRS:
                h = os.path.normpath(os.path.join(d, m.group(1)))
                if os.path.isfile(h):
                    found.append(h)
                    break
    return found


@functools.lru_cache(maxsize=None)
def header_scan(path):
    """(names, spaced) a project header and every project header under it declare."""
    r = scan(path) or ({}, {}, set())
    found, spaced = dict(r[0]), {k: dict(v) for k, v in r[1].items()}
    for h in includes(path):
        f, sp = header_scan(h)
        found.update(f)
        for k, v in sp.items():
            spaced.setdefault(k, {}).update(v)
    return found, spaced


def clash(a, b):
    """Whether two name maps declare one name for two different things."""
    return any(n in b and (a[n] is None or a[n] != b[n]) for n in a)


def group(size, target, paths):
    """Prints the groups of one target's sources."""
    groups = []  # [own names, names of included headers, count]
    for path in paths:
        r = scan(path)
        if r is None:
            groups.append([{}, {}, size])  # full: nothing joins it
            print(f"{target}|{path}|{len(groups) - 1}")
            continue
        mine, spaced, used = r
        seen = {}
        for h in includes(path):
            f, sp = header_scan(h)
            seen.update(f)
            for k, v in sp.items():
                spaced.setdefault(k, {}).update(v)
        # What a using-directive brings in is seen at file scope, like a global name.
        for ns in used:
            seen.update(spaced.get(ns, {}))
        # A name the file's own headers declare is their entity, defined here (a file-local name
        # beside it would be ambiguous in the file itself): it meets the same declaration elsewhere.
        mine = {n: v for n, v in mine.items() if n not in seen}
        for i, g in enumerate(groups):
            if g[2] < size and not clash(mine, g[0]) and not clash(mine, g[1]) and not clash(g[0], seen):
                g[0].update(mine)
                g[1].update(seen)
                g[2] += 1
                print(f"{target}|{path}|{i}")
                break
        else:
            groups.append([dict(mine), dict(seen), 1])
            print(f"{target}|{path}|{len(groups) - 1}")


def main():
    size = int(sys.argv[1])
    targets = []  # [name, [paths]]
    args = sys.argv[2:]
    while args:
        if args[0] == "--target" and len(args) > 1:
            targets.append([args[1], []])
            args = args[2:]
        elif targets:
            targets[-1][1].append(args.pop(0))
        else:
            sys.exit("unity_groups.py: sources before the first --target")
    for name, paths in targets:
        group(size, name, paths)


if __name__ == "__main__":
    main()
