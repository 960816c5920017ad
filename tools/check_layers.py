#!/usr/bin/env python3
"""Checks that the source tree keeps its layers.

    check_layers.py SRC_ROOT [--doc docs/architecture.md]

Reads every `#include "..."` under SRC_ROOT and fails (exit status 1, one line per violation) when
  * an include goes against the layers. Layers only look down:
        base <- readdata <- algo <- driver
    base/coop and base/http are part of base. Inside readdata:
        io <- reference <- {bam, vcf} <- cram <- reads
    and the subjects of one level do not include each other. algo/<family> may include the
    framework (the files directly in algo/) and other families; the framework never includes a family.
    algo/vcalgo.* (the variant-calling base) and its parts (call_annotations.*, called_samples.*,
    and the allele-count models allele_count.* it computes QUAL with) count as a family.
  * modules include each other in a loop. A module is a .cpp with its .h (same folder, same stem);
    an include in either file is an edge of the module. Every strongly connected component of more
    than one module is reported once.
  * folders include each other in a loop: a file of folder A includes a file of folder B while a
    file of B (or of a folder B reaches) includes one of A, even where no two modules loop. Each
    loop of folders is reported once, with one include that makes each of its steps.
  * a .cpp defines a free function that only the header of another stem declares (cram_write.cpp
    defining what cram_encode.h declares): its callers depend on that .cpp without an include, so
    the loop check cannot see the edge. Functions declared in the file's own header, members
    (qualified names), operators, functions with internal linkage and weak hooks are not counted;
    a part file (stem `<module>_<part>` without a header of its own) counts as its module's.
  * a folder under SRC_ROOT is not named in the architecture document, written as `src/<path>` or
    `<path>/` (brace groups such as `src/readdata/{io,bam}/` count for each name). The check is
    skipped, with a note, while the document does not exist.

Includes are resolved against SRC_ROOT, then against the folder of the including file; includes
that resolve to no file under SRC_ROOT (system or generated headers) are not edges.
Exit status: 0 clean, 1 violations, 2 bad usage.
"""

import argparse
import os
import re
import sys

SOURCE_EXTENSIONS = {".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp"}
HEADER_EXTENSIONS = {".h", ".hh", ".hpp"}
IMPLEMENTATION_EXTENSIONS = {".c", ".cc", ".cpp", ".cxx"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

TOP_RANK = {"base": 0, "readdata": 1, "algo": 2, "driver": 3}
READDATA_RANK = {"io": 0, "reference": 1, "bam": 2, "vcf": 2, "cram": 3, "reads": 4}
LAYER_TEXT = "base <- readdata <- algo <- driver"
READDATA_TEXT = "io <- reference <- {bam, vcf} <- cram <- reads"


COMMENT_OR_LITERAL_RE = re.compile(
    r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
PREPROCESSOR_RE = re.compile(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*")
SCOPE_HEAD_RE = re.compile(r"(inline\s+)?namespace\s+[\w:]+|extern\s+\"\s*\"")
NAME_BEFORE_PAREN_RE = re.compile(r"(~?[A-Za-z_]\w*)\s*$")
SIGNATURE_END_RE = re.compile(r"\)\s*(?:(?:const|noexcept|override|final)\s*)*(?:->\s*[\w:<>*&\s]+)?$")
NOT_FUNCTION_WORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype",
                      "static_assert", "catch", "operator"}


# The variant-calling base, the parts it holds, in files of their own, and the allele-count models
# it computes QUAL with.
VCALGO_STEMS = {"vcalgo", "call_annotations", "called_samples", "allele_count"}


def code_only(text):
    """The text with comments, literals and preprocessor lines blanked; line breaks are kept."""
    def blank(m):
        s = m.group(0)
        if s[0] in "\"'":
            return s[0] + re.sub(r"[^\n]", " ", s[1:-1]) + s[-1]
        return re.sub(r"[^\n]", " ", s)
    text = COMMENT_OR_LITERAL_RE.sub(blank, text)
    return PREPROCESSOR_RE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def top_level_statements(code):
    """Yields (line, statement, terminator) for each statement at namespace scope, that is outside
    every class, function and initializer body. An anonymous namespace counts as a body: what it
    holds has internal linkage."""
    stack = []  # True: a named namespace or extern "C" block; False: any other brace
    start = 0
    for i, ch in enumerate(code):
        if ch not in "{};":
            continue
        at_top = all(stack)
        statement = code[start:i]
        line = code.count("\n", 0, start + len(statement) - len(statement.lstrip())) + 1
        if ch == "{":
            if at_top:
                yield line, statement.strip(), "{"
            stack.append(bool(SCOPE_HEAD_RE.fullmatch(statement.strip())))
        elif ch == "}":
            if stack:
                stack.pop()
        elif at_top:
            yield line, statement.strip(), ";"
        start = i + 1


def function_name(statement):
    """The name of the free function a statement declares or defines, or None: variables, types,
    members defined outside their class, qualified names, operators and internal linkage."""
    if not SIGNATURE_END_RE.search(statement) or re.match(r"(static|typedef|using|friend)\b", statement):
        return None
    depth, paren = 0, -1
    for i, ch in enumerate(statement):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth <= 0:
            paren = i
            break
    if paren < 0 or "=" in statement[:paren]:
        return None
    m = NAME_BEFORE_PAREN_RE.search(statement[:paren])
    if not m or m.group(1) in NOT_FUNCTION_WORDS:
        return None
    rest = statement[:m.start()].rstrip()
    if not rest or rest.endswith("::") or not re.search(r"[\w>*&\]]$", rest):
        return None
    return m.group(1)


def functions_of(root, rel, terminator):
    """Free functions a file declares (terminator ';') or defines ('{'): name -> first line."""
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        code = code_only(f.read())
    out = {}
    for line, statement, end in top_level_statements(code):
        if end == terminator and "weak" not in statement:
            name = function_name(statement)
            if name:
                out.setdefault(name, line)
    return out


def cross_stem_definitions(root, files):
    """A .cpp that defines free functions declared only in another stem's header hides a module
    dependency from the include graph: the header's users call into that .cpp without including
    anything of it. One line per such definition."""
    declared = {}  # name -> headers (module, file) declaring it
    header_modules = set()
    for rel in files:
        if os.path.splitext(rel)[1] in HEADER_EXTENSIONS:
            header_modules.add(module_of(rel))
            for name in functions_of(root, rel, ";"):
                declared.setdefault(name, []).append((module_of(rel), rel))
    out = []
    for rel in files:
        if os.path.splitext(rel)[1] not in IMPLEMENTATION_EXTENSIONS:
            continue
        own = module_of(rel)

        def at_home(module):
            # A part file (weftcall_sites.cpp, no header of its own) belongs to weftcall.h.
            return module == own or (own not in header_modules and own.startswith(module + "_"))

        for name, line in sorted(functions_of(root, rel, "{").items(), key=lambda kv: kv[1]):
            homes = declared.get(name, [])
            if homes and not any(at_home(module) for module, _ in homes):
                out.append(f"{rel}:{line}: defines {name}, declared in {homes[0][1]}: a function "
                           f"belongs to the module of the header that declares it")
    return out


def source_files(root):
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if os.path.splitext(name)[1] in SOURCE_EXTENSIONS:
                files.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return files


def folders(root):
    out = []
    for dirpath, dirnames, _ in os.walk(root):
        dirnames.sort()
        for d in dirnames:
            out.append(os.path.relpath(os.path.join(dirpath, d), root).replace(os.sep, "/"))
    return out


def includes_of(root, rel, known):
    """Yields (line number, included file relative to root) for each resolvable include."""
    here = os.path.dirname(rel)
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            name = m.group(1)
            for candidate in (name, os.path.normpath(os.path.join(here, name)).replace(os.sep, "/")):
                if candidate in known:
                    yield number, candidate
                    break


def module_of(rel):
    return os.path.splitext(rel)[0]


def folder_node(rel):
    """The folder a file counts in for the folder-loop check: its own, except that the
    variant-calling base beside the framework counts as the family it ranks as."""
    parts = rel.split("/")
    if len(parts) == 2 and parts[0] == "algo" and os.path.splitext(parts[1])[0] in VCALGO_STEMS:
        return "algo/vcalgo.*"
    return os.path.dirname(rel)


def place(rel):
    """Returns (top, sub) for a file, or None when its folder belongs to no layer."""
    parts = rel.split("/")
    if len(parts) < 2 or parts[0] not in TOP_RANK:
        return None
    top = parts[0]
    sub = parts[1] if len(parts) > 2 else None
    # The variant-calling base lives beside the framework but is built on the annotation and
    # allele-count families: it ranks as a family of its own.
    if top == "algo" and sub is None and os.path.splitext(parts[1])[0] in VCALGO_STEMS:
        sub = "vcalgo"
    if top == "readdata" and sub not in READDATA_RANK:
        return None
    return top, sub


def direction_error(src, dst):
    """Why an include from place src to place dst breaks the layers, or None when it is allowed."""
    (stop, ssub), (dtop, dsub) = src, dst
    if TOP_RANK[dtop] > TOP_RANK[stop]:
        return f"{stop} may not include {dtop} (layers look down: {LAYER_TEXT})"
    if TOP_RANK[dtop] < TOP_RANK[stop]:
        return None
    if stop == "readdata":
        if READDATA_RANK[dsub] > READDATA_RANK[ssub]:
            return f"readdata/{ssub} may not include readdata/{dsub} (inside readdata: {READDATA_TEXT})"
        if READDATA_RANK[dsub] == READDATA_RANK[ssub] and dsub != ssub:
            return (f"readdata/{ssub} may not include readdata/{dsub}: subjects of one level stay "
                    f"apart (inside readdata: {READDATA_TEXT})")
    if stop == "algo" and ssub is None and dsub is not None:
        return f"the algo framework may not include the family algo/{dsub}"
    return None


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, iterative. Returns the components in a stable order."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == node:
                        break
                result.append(sorted(comp))
    return result


def one_cycle(comp, edges):
    """A shortest cycle through the first module of a component, to show how the loop closes."""
    members = set(comp)
    start = comp[0]
    prev = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(edges.get(node, ())):
            if nxt == start:
                path = [node]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                return list(reversed(path)) + [start]
            if nxt in members and nxt not in prev:
                prev[nxt] = node
                queue.append(nxt)
    return comp + [start]


def expand_braces(text):
    brace = re.compile(r"([\w./-]*)\{([^{}]*)\}([\w./-]*)")
    while True:
        new = brace.sub(lambda m: " ".join(m.group(1) + alt.strip() + m.group(3)
                                           for alt in m.group(2).split(",")), text)
        if new == text:
            return text
        text = new


def folder_named(rel, doc):
    path = re.escape(rel)
    return (re.search(r"(?<![\w./-])src/" + path + r"(?![\w.-])", doc) is not None
            or re.search(r"(?<![\w./-])" + path + r"/", doc) is not None)


def check(root, doc_path):
    violations = []
    files = source_files(root)
    known = set(files)

    module_edges = {}
    folder_edges = {}  # folder -> folder -> the first include that makes the edge
    for rel in files:
        src_place = place(rel)
        if src_place is None:
            violations.append(f"{rel}: folder {os.path.dirname(rel) or '.'} belongs to no layer "
                              f"({LAYER_TEXT}; readdata: {READDATA_TEXT})")
        module_edges.setdefault(module_of(rel), set())
        for number, inc in includes_of(root, rel, known):
            dst_place = place(inc)
            if src_place is not None and dst_place is not None:
                why = direction_error(src_place, dst_place)
                if why:
                    violations.append(f"{rel}:{number}: includes {inc}: {why}")
            if module_of(inc) != module_of(rel):
                module_edges[module_of(rel)].add(module_of(inc))
            src_dir, dst_dir = folder_node(rel), folder_node(inc)
            if src_dir != dst_dir:
                folder_edges.setdefault(src_dir, {}).setdefault(dst_dir, f"{rel}:{number}")

    for comp in strongly_connected(sorted(module_edges), module_edges):
        if len(comp) > 1:
            cycle = " -> ".join(one_cycle(comp, module_edges))
            violations.append(f"module loop among {', '.join(comp)}: {cycle}")

    for comp in strongly_connected(sorted(folder_edges), folder_edges):
        if len(comp) > 1:
            cycle = one_cycle(comp, folder_edges)
            steps = ", ".join(f"{a} -> {b} ({folder_edges[a][b]})" for a, b in zip(cycle, cycle[1:]))
            violations.append(f"folder loop among {', '.join(comp)}: {steps}")

    violations.extend(cross_stem_definitions(root, files))

    notes = []
    if doc_path is not None:
        if os.path.isfile(doc_path):
            with open(doc_path, encoding="utf-8", errors="replace") as f:
                doc = expand_braces(f.read())
            for rel in folders(root):
                if not folder_named(rel, doc):
                    violations.append(f"folder src/{rel} is not named in {doc_path} "
                                      f"(write it as src/{rel}/)")
        else:
            notes.append(f"note: {doc_path} does not exist; folder names not checked")
    return violations, notes


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("src_root", help="the src/ folder to check")
    parser.add_argument("--doc", help="architecture document that must name every folder "
                        "(default: docs/architecture.md beside SRC_ROOT)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.src_root)
    if not os.path.isdir(root):
        print(f"check_layers: {args.src_root} is not a folder", file=sys.stderr)
        return 2
    doc = args.doc if args.doc is not None else os.path.join(os.path.dirname(root), "docs",
                                                             "architecture.md")
    violations, notes = check(root, doc)
    for n in notes:
        print(n, file=sys.stderr)
    for v in violations:
        print(v)
    if violations:
        print(f"check_layers: {len(violations)} violation(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
