#!/usr/bin/env python3
"""Checks that README.md and docs/*.md hold together after the pages move.

Every relative link must name a file of the repository, and its #anchor a heading of that page
(GitHub's anchors: lower case, punctuation dropped, blanks as hyphens, -1, -2 ... for repeats).
Every `make <target>` in code must name a target of the Makefile, and every target must have
its line for `make help` (a "## ..." after the prerequisites of one of its rules). Links and
targets inside code are told apart from prose: a link in code is text, a target in prose is a word.

Usage: docs_check.py REPOSITORY; prints one line per fault, exit status 1 when there is one.
"""
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)((?:(?!\n[ \t]*\n)[^`]|(?!\1)`+)+?)\1")
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
MAKE = re.compile(r"\bmake\s+([a-z][a-z0-9-]*)")
RULE = re.compile(r"^([A-Za-z0-9_.-]+(?:\s+[A-Za-z0-9_.-]+)*)\s*:(?!=)")


def pages(root):
    found = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        found += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return [p for p in found if os.path.isfile(p)]


def split(text):
    """(line number, prose, code, text) per line: code is fenced lines and code spans (which may
    run over a line break, as in a paragraph); text is the line as written, empty in a fence."""
    lines = text.split("\n")
    fenced, in_fence = [], False
    for line in lines:
        if FENCE.match(line):
            in_fence = not in_fence
            fenced.append(True)
        else:
            fenced.append(in_fence)
    outside = "\n".join("" if f else line for f, line in zip(fenced, lines))
    code = [line if f and not FENCE.match(line) else "" for f, line in zip(fenced, lines)]

    def blank(m):
        number = outside.count("\n", 0, m.start())
        code[number] += " ; " + m.group(2).replace("\n", " ")
        return re.sub(r"[^\n]", " ", m.group(0))

    prose = CODE_SPAN.sub(blank, outside).split("\n")
    for number, line in enumerate(lines):
        yield number + 1, prose[number], code[number], "" if fenced[number] else line


def slug(heading):
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path):
    seen, result = {}, set()
    with open(path, encoding="utf-8") as f:
        for _, _, _, line in split(f.read()):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            result.add(base if n == 0 else f"{base}-{n}")
    return result


def make_targets(root):
    """The Makefile's targets, each with the line number of its first rule and whether one of its
    rules has a help line."""
    targets = {}
    path = os.path.join(root, "Makefile")
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = RULE.match(line)
                if m and not line.startswith("."):
                    for name in m.group(1).split():
                        first, helped = targets.get(name, (number, False))
                        targets[name] = (first, helped or "## " in line)
    return targets


def check(root):
    root = os.path.realpath(root)
    targets = make_targets(root)
    faults = [f"Makefile:{number}: target {name} has no ## line for make help"
              for name, (number, helped) in sorted(targets.items(), key=lambda kv: kv[1]) if not helped]
    for page in pages(root):
        name = os.path.relpath(page, root)
        with open(page, encoding="utf-8") as f:
            lines = list(split(f.read()))
        for number, prose, code, _ in lines:
            where = f"{name}:{number}"
            for link in LINK.findall(prose):
                if SCHEME.match(link):
                    continue
                path, _, anchor = link.partition("#")
                target = os.path.realpath(os.path.join(os.path.dirname(page), path)) if path else page
                if os.path.commonpath([root, target]) != root:
                    faults.append(f"{where}: link {link}: outside the repository")
                elif not os.path.exists(target):
                    faults.append(f"{where}: link {link}: no such file")
                elif anchor and not target.endswith(".md"):
                    faults.append(f"{where}: link {link}: an anchor into a file that is not a page")
                elif anchor and anchor not in anchors(target):
                    faults.append(f"{where}: link {link}: no heading with that anchor")
            for target in MAKE.findall(code):
                if target not in targets:
                    faults.append(f"{where}: make {target}: no such target in the Makefile")
    return faults


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().split("\n")[-1], file=sys.stderr)
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    checked = len(pages(os.path.realpath(argv[1])))
    if not checked:
        print(f"{argv[1]}: no README.md or docs/*.md")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
