#!/usr/bin/env python3
"""Fails when a file under src/ includes a module folder of a layer above its own.

The layers are read from TANDREL_LAYERS in the top CMakeLists.txt, lowest
first. A layer is one or more folder patterns joined by "|"; a folder named
outright belongs to that layer even where an earlier pattern matches it.
usage: check_layers.py <source root>
"""
import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layers(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"set\(TANDREL_LAYERS(.*?)\)", text, re.S)
    if not block:
        sys.exit("check_layers: no TANDREL_LAYERS in CMakeLists.txt")
    layers = [entry.split("|") for entry in re.findall(r'"([^"]+)"', block.group(1))]
    if not layers:
        sys.exit("check_layers: TANDREL_LAYERS is empty")
    return layers


def folder_of(path):
    """The module folder a path under src/ belongs to: src/x or src/platform/x."""
    parts = path.split("/")
    if len(parts) < 2 or parts[0] != "src":
        return None
    if parts[1] == "platform" and len(parts) >= 3:
        return "src/platform/" + parts[2]
    if len(parts) == 2:  # src/main.cpp: the program's entry stands at the top
        return None
    return "src/" + parts[1]


def layer_of(folder, layers):
    for i, patterns in enumerate(layers):
        if folder in patterns:
            return i
    for i, patterns in enumerate(layers):
        for p in patterns:
            if any(c in p for c in "*?") and p.count("/") == folder.count("/") and fnmatch.fnmatch(folder, p):
                return i
    return None


def check(root):
    layers = read_layers(root)
    names = [" | ".join(p) for p in layers]
    problems = []
    src = os.path.join(root, "src")
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
            own_folder = folder_of(rel)
            if own_folder is None:
                continue
            own = layer_of(own_folder, layers)
            if own is None:
                problems.append(f"{rel}: folder {own_folder} is in no layer of TANDREL_LAYERS")
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = folder_of("src/" + m.group(1))
                if target is None or not os.path.isdir(os.path.join(root, target)):
                    continue
                theirs = layer_of(target, layers)
                if theirs is not None and theirs > own:
                    line = text.count("\n", 0, m.start()) + 1
                    problems.append(f'{rel}:{line}: includes "{m.group(1)}" ({names[theirs]}), '
                                    f"a layer above its own ({names[own]})")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) go upwards")
        return 1
    print("check_layers: every include goes to its own layer or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
