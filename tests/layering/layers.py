#!/usr/bin/env python3
"""Checks that the folders under src/ are layers: every #include "..." runs to the same folder or
a lower one, cloud and camera stay apart, extras stand beside, and no folders include each other
in a cycle. Prints each offending include with its file and line; exits 1 when there is one.

    tests/layering/layers.py [SRC_DIR]      (default: src/ beside tests/)
"""
import os
import re
import sys

# Bottom to top; folders of one rank may not include each other.
RANKS = [
    ["base"],
    ["settings"],
    ["logging"],
    ["storage"],
    ["board"],
    ["actuation"],
    ["sensors"],
    ["identity"],
    ["cloud", "camera"],
    ["messaging"],
    ["supervision"],
]
RANK = {folder: i for i, folders in enumerate(RANKS) for folder in folders}
# extras stands beside the layers: it may use these, and only these may use it.
EXTRAS = "extras"
EXTRAS_MAY_USE = {"base", "settings", "logging", "storage", "board"}
EXTRAS_USED_BY = {"supervision"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")


def folder_of(src, path):
    """The top folder under src that holds path, or None for a file directly in src."""
    rel = os.path.relpath(path, src)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def includes(src):
    """(file, line number, included text, resolved path) for every quoted include under src that
    names a file under src, looked up as the compiler does: beside the file, then from src."""
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    for base in (root, src):
                        target = os.path.normpath(os.path.join(base, m.group(1)))
                        if os.path.isfile(target):
                            break
                    else:
                        continue  # not ours: a library's header
                    if os.path.commonpath([os.path.abspath(target), os.path.abspath(src)]) != os.path.abspath(src):
                        continue
                    yield path, number, m.group(1), target


def rule_broken(lower, upper):
    """Why a file in folder `lower` may not include one in folder `upper`, or None when it may."""
    if lower == upper:
        return None
    for folder in (lower, upper):
        if folder is None:
            return "files directly in src/ belong to no layer"
        if folder not in RANK and folder != EXTRAS:
            return f"{folder}/ is in no layer (add it to the table in tests/layering/layers.py)"
    if upper == EXTRAS:
        return None if lower in EXTRAS_USED_BY else f"only {', '.join(sorted(EXTRAS_USED_BY))} may use extras"
    if lower == EXTRAS:
        return None if upper in EXTRAS_MAY_USE else f"extras may use only {', '.join(sorted(EXTRAS_MAY_USE, key=RANK.get))}"
    if RANK[upper] > RANK[lower]:
        return f"{upper} is a higher layer than {lower}"
    if RANK[upper] == RANK[lower]:
        return f"{lower} and {upper} are one layer and may not include each other"
    return None


def cycles(edges):
    """Each cycle of the folder graph as a list of folders, found as strongly connected components."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def check(src):
    """The problems found under src, one line each."""
    problems = []
    edges = {}   # folder -> folders it includes
    where = {}   # (folder, folder) -> the first include that makes the edge
    for path, number, text, target in includes(src):
        lower, upper = folder_of(src, path), folder_of(src, target)
        shown = f"{os.path.relpath(path, os.path.dirname(src))}:{number}: #include \"{text}\""
        why = rule_broken(lower, upper)
        if why:
            problems.append(f"{shown}: {why}")
        if lower != upper and lower and upper:
            edges.setdefault(lower, set()).add(upper)
            where.setdefault((lower, upper), shown)
    for component in cycles(edges):
        inside = [f"  {where[(a, b)]}" for a in component for b in component if (a, b) in where]
        problems.append(f"cycle between {', '.join(component)}:\n" + "\n".join(inside))
    return problems


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    src = os.path.normpath(src)
    if not os.path.isdir(src):
        print(f"layers: {src} is not a directory", file=sys.stderr)
        return 2
    problems = check(src)
    for p in problems:
        print(p)
    count = sum(1 for _ in includes(src))
    print(f"layers: {count} includes under {src}, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
