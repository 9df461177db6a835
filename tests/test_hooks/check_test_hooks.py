#!/usr/bin/env python3
"""Fails when a source that every build compiles uses a hook only test builds have.

The hooks are the names that headers under src/ declare inside
"#ifdef TANDREL_TEST_BUILD". A use is allowed inside such a region, or in a
source that only test builds compile: the build writes that list
(tandrel_test's TEST_BUILD_ONLY, less any source another test shares).
Anywhere else a build without TANDREL_TEST_BUILD stops on it.
usage: check_test_hooks.py <source root> <list of test-build-only sources>
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
SCANNED = ("src", "tests", "bench", "fuzz", "tools")
MACRO = "TANDREL_TEST_BUILD"
# Comments, then string and character literals (raw strings are not used
# around hooks; a stray quote in one only blanks more text).
BLANKED = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")
TYPE_DECL = re.compile(r"\b(?:enum\s+class|enum\s+struct|enum|struct|class|union)\s+(\w+)")
ALIAS = re.compile(r"\busing\s+(\w+)\s*=")
CALL = re.compile(r"(\w+)\s*\(")
VARIABLE = re.compile(r"(\w+)\s*(?:=|\{|;|$)")


def blank(text):
    """The text with comments and literals blanked, lines kept."""
    return BLANKED.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def mentions_macro(condition):
    return re.search(rf"\b{MACRO}\b", condition) is not None


def split_by_guard(text):
    """(lines a test build alone compiles, lines every build compiles), as
    lists of (line number, text); a line is the test build's when any
    enclosing conditional is in the branch that TANDREL_TEST_BUILD selects."""
    guarded, plain = [], []
    stack = []
    for number, line in enumerate(blank(text).split("\n"), 1):
        m = DIRECTIVE.match(line)
        if m:
            word, rest = m.group(1), m.group(2)
            negated = re.search(rf"!\s*(?:defined\s*\(?\s*)?{MACRO}\b", rest) is not None
            positive = mentions_macro(rest) and word != "ifndef" and not negated
            negative = mentions_macro(rest) and not positive
            if word in ("if", "ifdef", "ifndef"):
                # [this branch is the test build's, the branches after it are]
                stack.append([positive, negative])
            elif word in ("elif", "else") and stack:
                stack[-1][0] = stack[-1][1] or (word == "elif" and positive)
            elif word == "endif" and stack:
                stack.pop()
            continue
        (guarded if any(f[0] for f in stack) else plain).append((number, line))
    return guarded, plain


def declared_names(code):
    """Names declared at the outermost level of a stretch of code."""
    names, statement, depth = [], [], 0
    for ch in code:
        if ch == "{":
            if depth == 0:
                statement.append(" ")
            depth += 1
        elif ch == "}":
            depth -= 1
            if depth == 0:
                statement.append(";")
        elif depth == 0:
            statement.append(ch)
    for piece in "".join(statement).split(";"):
        piece = " ".join(piece.split())
        if not piece or piece.startswith(("namespace", "template", "return")):
            continue
        if m := TYPE_DECL.search(piece):
            names.append(m.group(1))
        elif m := ALIAS.search(piece):
            names.append(m.group(1))
        elif m := CALL.search(piece):
            if m.group(1) != "operator":
                names.append(m.group(1))
        elif m := VARIABLE.search(piece):
            names.append(m.group(1))
    return names


def walk(root):
    for top in SCANNED:
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build"))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/"), path


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def test_hooks(root):
    """Each hook's name and the header that declares it."""
    hooks = {}
    for rel, path in walk(root):
        if rel.startswith("src/") and rel.endswith((".h", ".hpp")):
            guarded, _ = split_by_guard(read(path))
            for name in declared_names("\n".join(line for _, line in guarded)):
                hooks.setdefault(name, rel)
    return hooks


def check(root, test_build_only):
    hooks = test_hooks(root)
    if not hooks:
        return []
    only = {os.path.realpath(p) for p in test_build_only}
    use = re.compile(r"\b(" + "|".join(map(re.escape, sorted(hooks))) + r")\b")
    problems = []
    for rel, path in walk(root):
        if os.path.realpath(path) in only:
            continue
        _, plain = split_by_guard(read(path))
        for number, line in plain:
            for m in use.finditer(line):
                problems.append(f"{rel}:{number}: uses {m.group(1)}, which only a test build has "
                                f"({hooks[m.group(1)]}); give its test TEST_BUILD_ONLY or guard the use")
    return problems


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    root, listing = sys.argv[1], sys.argv[2]
    if not os.path.isfile(listing):
        sys.exit(f"check_test_hooks: no list of test-build-only sources at {listing}")
    with open(listing, encoding="utf-8") as f:
        test_build_only = [line.strip() for line in f if line.strip()]
    problems = check(root, test_build_only)
    for p in problems:
        print(p)
    if problems:
        print(f"check_test_hooks: {len(problems)} use(s) of test-only hooks in sources every build compiles")
        return 1
    print(f"check_test_hooks: {len(test_hooks(root))} test-only hooks, used only where test builds compile")
    return 0


if __name__ == "__main__":
    sys.exit(main())
