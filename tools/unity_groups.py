#!/usr/bin/env python3
"""Groups the sources of one test binary for a unity build: files whose file-level names (helpers
in anonymous namespaces, constants, structs, macros) clash never share a group, so no test source
has to be written for unity builds. A file with the line "// own translation unit" (a test of what
happens across units) gets a group of its own. Prints "file|group" lines for CMake, groups of at
most N files.

  unity_groups.py N file.cpp...
"""
import re
import sys

# Declarations at column 0 (the project's style indents nothing inside namespaces): the name each
# one declares. A clash that is missed here shows as a compile error of the unity build.
PATTERNS = [
    re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)\s*(?:[:{;]|final)"),
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^using\s+(?!namespace\b)[\w:]*::(\w+)\s*;"),
    re.compile(r"^typedef\s.*?\b(\w+)\s*;"),
    re.compile(r"^#\s*define\s+(\w+)"),
    # variables: [static] [const|constexpr|inline]... type name = / { / [ / ;
    re.compile(r"^(?:static\s+|inline\s+|const\s+|constexpr\s+|thread_local\s+)*[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:=|\{|\[|;)"),
    # functions: return type then name( at column 0, not a macro call such as TEST(
    re.compile(r"^(?:static\s+|inline\s+|constexpr\s+)*(?:template\s*<[^>]*>\s*)?[\w:<>,\*&]+(?:\s+[\w:<>,\*&]+)*\s+[\*&]?(\w+)\s*\("),
]
KEYWORDS = {"return", "namespace", "if", "for", "while", "switch", "else", "using", "operator", "main"}


OWN_UNIT = "// own translation unit"


def names(path):
    """The file-level names of a source, or None when it must stay a translation unit of its own."""
    found = set()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.strip() == OWN_UNIT:
                return None
            if not line or line[0] in " \t/}{#" and not line.startswith("#define"):
                continue
            if line.startswith(("TEST", "INSTANTIATE_", "namespace", "using namespace", "}")):
                continue
            for p in PATTERNS:
                m = p.match(line)
                if m and m.group(1) not in KEYWORDS:
                    found.add(m.group(1))
                    break
    return found


def main():
    size = int(sys.argv[1])
    groups = []  # [names, count]
    for path in sys.argv[2:]:
        mine = names(path)
        if mine is None:
            groups.append([set(), size])  # full: nothing joins it
            print(f"{path}|{len(groups) - 1}")
            continue
        for i, g in enumerate(groups):
            if g[1] < size and not (g[0] & mine):
                g[0] |= mine
                g[1] += 1
                print(f"{path}|{i}")
                break
        else:
            groups.append([set(mine), 1])
            print(f"{path}|{len(groups) - 1}")


if __name__ == "__main__":
    main()
