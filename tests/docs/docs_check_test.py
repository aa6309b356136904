#!/usr/bin/env python3
"""docs_check.py on small repositories: what it must name, and what it must let pass."""
import contextlib
import importlib.util
import io
import os
import shutil
import tempfile
import unittest

loader_of = importlib.util.spec_from_file_location("docs_check", os.path.join(os.path.dirname(__file__), "docs_check.py"))
docs_check = importlib.util.module_from_spec(loader_of)
loader_of.loader.exec_module(docs_check)

REFERENCE = """# Reference

## Settings
## The broker's side
## `make build` and *stages*
## Logs
## Logs

```sh
# not a heading
```
"""
MAKEFILE = "all: build ## as build\nbuild: deps ## the build\ndeps: ## packages\n.PHONY: phony-only\nX := y\n"

# (name, README's text, the faults expected: each a part of one fault line, in order)
CASES = [
    ("a page and its anchors", "[s](docs/reference.md#settings) [b](docs/reference.md#the-brokers-side)\n"
     "[m](docs/reference.md#make-build-and-stages) [l](docs/reference.md#logs-1)", []),
    ("an image and a folder", "![shot](docs/shot.png) [docs](docs/) [self](README.md)", []),
    ("links that leave the repository's files alone", "[w](https://example.net/x.md#y) [m](mailto:a@b)", []),
    ("a link in code is text", "`[x](missing.md)`\n```\n[y](gone.md)\n```", []),
    ("a file that is not there", "[x](docs/missing.md)", ["README.md:1: link docs/missing.md: no such file"]),
    ("an anchor no heading makes", "[x](docs/reference.md#setting)", ["no heading with that anchor"]),
    ("a heading inside code makes no anchor", "[x](docs/reference.md#not-a-heading)", ["no heading with that anchor"]),
    ("a repeated heading's third anchor", "[x](docs/reference.md#logs-2)", ["no heading with that anchor"]),
    ("an anchor of this page", "# Top\n[x](#top) [y](#bottom)", ["README.md:2: link #bottom: no heading"]),
    ("an anchor into a picture", "[x](docs/shot.png#a)", ["not a page"]),
    ("outside the repository", "[x](../elsewhere.md)", ["outside the repository"]),
    ("make targets in code", "`make build`, `make deps`, `make all`\n```sh\nmake build JOBS=2\n```", []),
    ("a make target the Makefile lacks", "`make check`\n```sh\nmake bench\n```",
     ["README.md:1: make check", "README.md:3: make bench"]),
    ("neither .PHONY nor a variable is a target", "`make phony-only` `make X`", ["make phony-only"]),
    ("make in prose is a word", "make sure the board is on", []),
    ("a code span over a line break", "run `make\ncheck` now, then `make build`", ["README.md:1: make check"]),
    ("two code spans are not one", "(`apt-get install git make`) and (`git clone x`)", []),
    ("a link after a code span over a line break", "`a\nb` [x](nothing.md)", ["README.md:2: link nothing.md"]),
]


class DocsCheck(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="docs-check-")
        os.mkdir(os.path.join(self.root, "docs"))
        self.write("docs/reference.md", REFERENCE)
        self.write("docs/shot.png", "")
        self.write("Makefile", MAKEFILE)

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
            f.write(text)

    def test_cases(self):
        for name, readme, expected in CASES:
            with self.subTest(name):
                self.write("README.md", readme)
                faults = docs_check.check(self.root)
                self.assertEqual(len(faults), len(expected), faults)
                for fault, part in zip(faults, expected):
                    self.assertIn(part, fault)

    def test_pages_under_docs_are_checked_from_their_folder(self):
        self.write("README.md", "[r](docs/reference.md)")
        self.write("docs/other.md", "[back](../README.md) [r](reference.md#logs) [wrong](docs/reference.md)")
        self.assertEqual(docs_check.check(self.root), ["docs/other.md:1: link docs/reference.md: no such file"])

    def test_every_target_has_a_help_line(self):
        self.write("README.md", "")
        self.write("Makefile", "all: build ## as build\nbuild: deps\nclean: x\nclean: ## removes\nx y: ## both\n"
                   "deps:\n\t@echo 'not: ## a rule'\n")
        self.assertEqual(docs_check.check(self.root), ["Makefile:2: target build has no ## line for make help",
                                                       "Makefile:6: target deps has no ## line for make help"])

    def test_exit_status_and_report(self):
        def run():
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = docs_check.main(["docs_check.py", self.root])
            return status, out.getvalue()

        self.write("README.md", "[x](docs/reference.md)")
        self.assertEqual(run(), (0, ""))
        self.write("README.md", "[x](docs/nothing.md)")
        self.assertEqual(run(), (1, "README.md:1: link docs/nothing.md: no such file\n"))
        os.remove(os.path.join(self.root, "README.md"))
        shutil.rmtree(os.path.join(self.root, "docs"))
        self.assertEqual(run()[0], 1)


if __name__ == "__main__":
    unittest.main()
