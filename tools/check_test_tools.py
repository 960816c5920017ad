#!/usr/bin/env python3
"""Checks that every program the tests, benchmarks and scripts call comes from a listed Debian package.

A program installed by hand on a developer's machine makes the suite pass there and fail on a fresh
one. This reads the places that start programs, finds each program on PATH and asks dpkg which
package installed it; the package must be listed in deps/apt-packages.txt, be pulled in by a listed
package's dependencies, or belong to Debian's base system (Essential or Priority required). Python
modules the scripts import and the jars they name are checked the same way.

  check_test_tools.py [--root DIR] [--packages FILE] [--verbose]

Exit 0 when every program is accounted for; 1 with one line per program that is not (or that is
not on PATH at all); 2 on bad usage.
"""
import argparse
import ast
import os
import re
import shutil
import subprocess
import sys

# Where programs are called from: test sources, their helper scripts, benchmarks, examples, scripts
# and the tools the build and the tests run.
SOURCE_DIRS = ("tests", "bench", "examples", "scripts", ".ci", "tools")
CPP_SUFFIXES = (".cpp", ".h")
SHELL_SUFFIXES = (".sh",)
PY_SUFFIXES = (".py",)

# Shell words in command position that are not programs of their own.
SHELL_WORDS = {
    "if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in",
    "function", "select", "time", "!", "{", "}", "[[", "]]", "cd", "echo", "printf", "export", "set",
    "unset", "local", "return", "exit", "exec", "eval", "read", "shift", "source", ".", "true", "false",
    "test", "[", "wait", "trap", "declare", "readonly", "mapfile", "readarray", "command", "type",
    "builtin", "let", "ulimit", "umask", "pushd", "popd", "cat", "kill", "break", "continue", "hash",
    "getopts", "alias", "jobs", "fg", "bg", "disown", "pwd", "shopt", "complete", "caller", "enable",
}

# A program name as it stands in a command: a plain word or an absolute path.
PROGRAM = re.compile(r"^(/[\w./+-]+|[A-Za-z_][\w.+-]*)$")
ASSIGNMENT = re.compile(r"^[A-Za-z_]\w*=")


def command_words(text):
    """The words in command position of one shell text: its start and after | || && ; $( ( and newlines."""
    words = []
    for piece in re.split(r"\|\||&&|[|;\n]|\$\(|\(", text):
        tokens = piece.strip().split()
        # Leading variable assignments (LC_ALL=C sort) and redirections are not the program.
        while tokens and (ASSIGNMENT.match(tokens[0]) or re.match(r"^\d*[<>]", tokens[0])):
            t = tokens.pop(0)
            value = t.partition("=")[2]
            if value[:1] in "\"'" and value and (len(value) == 1 or not value.endswith(value[0])):
                # X="a b c": the quoted value runs on to the token that closes it.
                while tokens and not tokens.pop(0).endswith(value[0]):
                    pass
        if tokens and tokens[0] in ("sudo", "env", "nice", "taskset", "timeout", "xargs", "/usr/bin/time"):
            # The wrapper is a program, and so is what it runs (skipping its options and arguments).
            words.append(tokens[0])
            rest = [t for t in tokens[1:] if not t.startswith("-") and not ASSIGNMENT.match(t)]
            if tokens[0] in ("taskset", "timeout") and rest:
                rest = rest[1:]
            tokens = rest
        if tokens:
            words.append(tokens[0].strip("\"'"))
    return [w for w in words if PROGRAM.match(w) and w not in SHELL_WORDS]


def cpp_string_literals(source):
    """The C++ string literals of a source, with adjacent literals joined."""
    out = []
    for m in re.finditer(r'R"(\w*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', source, re.S):
        out.append(m.group(2) if m.group(2) is not None else bytes(m.group(3), "utf-8").decode("unicode_escape", "ignore"))
    return out


def programs_in_cpp(source):
    """(named, seen): programs a test names for sure (toolPresent, the first word of a command it runs),
    and words in command position inside other literals, which count only when they are programs."""
    named = set(re.findall(r'(?:toolPresent|haveTool)\("([^"]+)"\)', source))
    for m in re.finditer(r'\b(?:run|sh|system|popen|digest|sameOutput)\(\s*"((?:[^"\\\n]|\\.)*)"', source):
        named.update(command_words(m.group(1))[:1])
    seen = set()
    for lit in cpp_string_literals(source):
        # Quoted text (an awk program, a sed script) is an argument, not commands.
        lit = re.sub(r"'[^']*'", "''", lit)
        for piece in re.split(r"\|\||&&|[|;]|\$\(", lit)[1:]:
            seen.update(command_words(piece)[:1])
    return named, seen


def programs_in_shell(source):
    found = set()
    functions = set(re.findall(r"^\s*(?:function\s+)?([A-Za-z_][\w-]*)\s*\(\)", source, re.M))
    for line in source.splitlines():
        line = re.sub(r"(^|\s)#.*$", "", line)
        # Text inside quotes is an argument, not a command, except inside $( ).
        unquoted = re.sub(r"'[^']*'", "''", line)
        found.update(command_words(unquoted))
    return found - functions


def programs_in_python(source):
    """Programs started through subprocess with a literal first argument, and imported modules."""
    programs, modules = set(), set()
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return programs, modules
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            modules.update(a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            modules.add(node.module.split(".")[0])
        elif isinstance(node, ast.Call) and node.args:
            f = node.func
            name = f.attr if isinstance(f, ast.Attribute) else getattr(f, "id", "")
            if name not in ("run", "check_output", "check_call", "call", "Popen"):
                continue
            first = node.args[0]
            if isinstance(first, (ast.List, ast.Tuple)) and first.elts and isinstance(first.elts[0], ast.Constant) \
                    and isinstance(first.elts[0].value, str):
                programs.add(first.elts[0].value)
            elif isinstance(first, ast.Constant) and isinstance(first.value, str):
                programs.update(command_words(first.value))
    return programs, modules


def source_files(root):
    for d in SOURCE_DIRS:
        base = os.path.join(root, d)
        if os.path.isfile(base):
            yield base
            continue
        for dirpath, _, files in os.walk(base):
            for f in files:
                yield os.path.join(dirpath, f)


def collect(root):
    """Maps each program, module and jar to the files that use it."""
    programs, modules, jars = {}, {}, {}
    named = set()
    # "morvatel" is the driver's own module, imported by scripts that the Python algo runs.
    local_modules = {"morvatel"}
    for path in source_files(root):
        rel = os.path.relpath(path, root)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        found = set()
        if path.endswith(CPP_SUFFIXES):
            sure, found = programs_in_cpp(text)
            named.update(sure)
            found |= sure
        elif path.endswith(PY_SUFFIXES):
            local_modules.add(os.path.splitext(os.path.basename(path))[0])
            found, mods = programs_in_python(text)
            for m in mods:
                modules.setdefault(m, set()).add(rel)
        elif path.endswith(SHELL_SUFFIXES) or text.startswith("#!/usr/bin/env bash") or text.startswith("#!/bin/"):
            found = programs_in_shell(text)
        else:
            continue
        for p in found:
            programs.setdefault(p, set()).add(rel)
        for j in re.findall(r"/usr/share/java/[\w.+-]+\.jar", text):
            jars.setdefault(j, set()).add(rel)
    for m in local_modules:
        modules.pop(m, None)
    return programs, named, modules, jars


def listed_packages(path):
    with open(path) as f:
        return {w for line in f for w in line.split("#", 1)[0].split()}


def allowed_packages(listed):
    """The listed packages, the installed packages their dependencies pull in, and the base system."""
    fields = "${Package}\t${db:Status-Abbrev}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}, ${Depends}\n"
    status = subprocess.run(["dpkg-query", "-W", "-f", fields], capture_output=True, text=True).stdout
    deps, providers, allowed = {}, {}, set(listed)
    for line in status.splitlines():
        pkg, state, essential, priority, provides, depends = (line.split("\t") + [""] * 6)[:6]
        if not state.startswith("ii"):
            continue
        if essential == "yes" or priority == "required":
            allowed.add(pkg)
        deps[pkg] = [alt.split()[0].split(":")[0] for d in depends.split(",") for alt in d.split("|") if alt.strip()]
        for v in provides.split(","):
            if v.strip():
                providers.setdefault(v.split()[0], []).append(pkg)
    todo = [p for p in listed if p in deps]
    seen = set(todo)
    while todo:
        for d in deps.get(todo.pop(), []):
            for q in [d] + providers.get(d, []):
                if q in deps and q not in seen:
                    seen.add(q)
                    todo.append(q)
    return allowed | seen


def owning_packages(paths):
    """Maps each path to the Debian package that installed it (through symlinks such as
    /etc/alternatives, and both names of a usrmerged /bin), in one dpkg call; None when none did."""
    def names(path):
        out = []
        for c in dict.fromkeys((path, os.path.realpath(path))):
            out += [c, c[4:] if c.startswith("/usr/") else "/usr" + c]
        return out
    wanted = {n for p in paths for n in names(p)}
    owner = {}
    if wanted:
        r = subprocess.run(["dpkg", "-S", *sorted(wanted)], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            pkgs, _, file = line.partition(": ")
            if file in wanted and "diversion" not in pkgs:
                owner.setdefault(file, pkgs.split(",")[0].split(":")[0].strip())
    return {p: next((owner[n] for n in names(p) if n in owner), None) for p in paths}


def module_files(names):
    """Maps each module name to (importable, file) under Debian's Python, in one interpreter."""
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else "python3"
    code = ("import importlib, sys\n"
            "for n in sys.argv[1:]:\n"
            "    try:\n"
            "        m = importlib.import_module(n)\n"
            "        print(n, 1, getattr(m, '__file__', '') or '', sep='\\t')\n"
            "    except Exception:\n"
            "        print(n, 0, '', sep='\\t')\n")
    out = subprocess.run([python, "-c", code, *names], capture_output=True, text=True).stdout
    result = {n: (False, "") for n in names}
    for line in out.splitlines():
        n, ok, f = (line.split("\t") + ["", ""])[:3]
        result[n] = (ok == "1", f)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--packages", help="the package list (default: ROOT/deps/apt-packages.txt)")
    ap.add_argument("--verbose", action="store_true", help="print every program with its package")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    allowed = allowed_packages(listed_packages(args.packages or os.path.join(root, "deps", "apt-packages.txt")))
    programs, named, modules, jars = collect(root)
    local = {os.path.basename(p) for p in source_files(root)}
    problems = []
    # Debian's packages install into these; a program earlier on PATH (a version manager's shim, a
    # hand-built copy) is not what a fresh machine has.
    system_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    checks = []  # (kind, name, path, users)
    for name, users in sorted(programs.items()):
        if name in local or name.startswith(("./", "../")):
            continue  # the project's own scripts and binaries
        path = name if name.startswith("/") else shutil.which(name, path=system_path)
        if path is None or not os.path.exists(path) or not os.access(path, os.X_OK) or os.path.isdir(path):
            if name in named:
                problems.append(f"program {name} is not installed; used by {', '.join(sorted(users))}")
            continue  # a word in command position that is no program
        checks.append(("program", name, path, users))
    found_modules = module_files(sorted(modules))
    for name, users in sorted(modules.items()):
        ok, path = found_modules[name]
        if not ok:
            problems.append(f"python module {name} cannot be imported; used by {', '.join(sorted(users))}")
        elif path:  # built into the interpreter when it has no file
            checks.append(("python module", name, path, users))
    for jar, users in sorted(jars.items()):
        if not os.path.exists(jar):
            problems.append(f"jar {jar} is not installed; used by {', '.join(sorted(users))}")
        else:
            checks.append(("jar", jar, jar, users))
    owner = owning_packages([c[2] for c in checks])
    for kind, name, path, users in checks:
        pkg = owner[path]
        if args.verbose:
            print(f"{kind} {name}: {path} ({pkg or 'no package'})")
        if pkg is None:
            problems.append(f"{kind} {name} ({path}) was not installed by any Debian package; "
                            f"used by {', '.join(sorted(users))}")
        elif pkg not in allowed:
            problems.append(f"{kind} {name} comes from package {pkg}, which deps/apt-packages.txt does not list; "
                            f"used by {', '.join(sorted(users))}")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} program(s) not accounted for by deps/apt-packages.txt", file=sys.stderr)
        return 1
    print(f"{len(checks)} programs, modules and jars: all from listed packages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
