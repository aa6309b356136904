#!/usr/bin/env python3
"""Checks that the folders under src/ are floors: every #include "..." runs to the same folder or
a lower one, cloud and camera stay apart, extras stand beside, no folders include each other in
a cycle, no modules of one folder do either, and only the files named below use the GPIO
interface. Prints each offending include with its file and line; exits 1 when there is one.

    tests/layering/layers.py [SRC_DIR]      (default: src/ beside tests/)

The plan itself, with the reason for each floor, is the "Floors" section of docs/architecture.md;
layers_test.py checks that the page and FLOORS below name the same order.
"""
import os
import re
import sys

# Bottom to top, each floor with why it stands there; folders of one floor may not include each
# other. A floor may use every floor below it.
FLOORS = [
    (["base"], "needs nothing of ours: delays, the clock, commands, texts, handles, the worker thread"),
    (["settings"], "read and checked once at start, before anything runs; only base below it"),
    (["logging"], "its configuration lives in the base directory, a setting; every floor above logs"),
    (["storage"], "durable writes log their failures; every floor above that keeps a file uses it"),
    (["board"], "the pins know nothing of what they drive; the simulated board reads its settings"),
    (["actuation"], "the one owner of motion: it alone writes the outputs, through the board"),
    (["sensors"], "they read the bus and the stop input and report to actuation, which decides"),
    (["identity"], "the ID picks a model from actuation's table; it needs no sensor"),
    (["cloud", "camera"], "each sends the device ID out; two neighbours that never need each other"),
    (["update"], "an update fetches through cloud and checks what it fetched; messaging hands it its requests"),
    (["messaging"], "the broker session reaches every floor below: motion, sensors, ID, camera, cloud, update"),
    (["supervision"], "starts, watches and stops all of them; nothing includes it"),
]
RANKS = [folders for folders, _ in FLOORS]
RANK = {folder: i for i, folders in enumerate(RANKS) for folder in folders}
# extras stands beside the floors: it may use these, and no floor may use it (a library of its
# own that the program does not link).
EXTRAS = "extras"
EXTRAS_MAY_USE = {"base", "settings", "logging", "storage", "board"}
EXTRAS_USED_BY = set()

# The GPIO interface, and who may include it (directly or through a header of ours): a folder
# ends with "/", anything else is one file.
GPIO = "board/gpio.h"
GPIO_USERS = {
    "actuation/": "the one owner of motion writes every output",
    "board/": "the interface itself and its backends",
    "extras/": "the infrared link drives its own pins",
    "sensors/INA226.cpp": "the bit-banged bus of the power monitor, on two pins of its own",
    "sensors/estop_input.cpp": "reads the stop input's pin; it reports, actuation decides",
    "supervision/main.cpp": "sets the board up before anything uses it",
    "supervision/rest_mode.cpp": "sets the board up for the rest-only mode",
}

# Cycles between the modules of these folders are shown but do not fail the check, each for the
# reason given; a waiver whose folder has no cycle left is itself a problem, so that it goes
# when its reason does.
CYCLES_WAIVED = {}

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
        if lower in EXTRAS_USED_BY:
            return None
        if not EXTRAS_USED_BY:
            return "no floor may use extras: the program does not link them"
        return f"only {', '.join(sorted(EXTRAS_USED_BY))} may use extras"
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


def relative(src, path):
    """The path of a file under src as the tables name it: "sensors/INA226.cpp"."""
    return os.path.relpath(path, src).replace(os.sep, "/")


def module_of(src, path):
    """A module is a folder's base name: a.cpp and a.h are the module "folder/a"."""
    return os.path.splitext(relative(src, path))[0]


def may_use_gpio(name):
    """Whether GPIO_USERS names the file (a path relative to src) or a folder that holds it."""
    return any(name.startswith(user) if user.endswith("/") else name == user for user in GPIO_USERS)


def reaching(graph, header):
    """The header and every file whose includes lead to it, through headers of ours."""
    reach = {header}
    grown = True
    while grown:
        grown = False
        for path, targets in graph.items():
            if path not in reach and reach & targets:
                reach.add(path)
                grown = True
    return reach


def gpio_broken(src, path, target, gpio_reach):
    """Why this include brings the GPIO interface where it may not be, or None."""
    if target not in gpio_reach or may_use_gpio(relative(src, path)):
        return None
    through = "" if relative(src, target) == GPIO else f" (it brings in {GPIO})"
    return f"only the files GPIO_USERS names in tests/layering/layers.py may use {GPIO}{through}"


def cycle_problems(edges, where):
    """(component, problem) for each cycle of the graph, the problem naming its includes."""
    found = []
    for component in cycles(edges):
        inside = [f"  {where[(a, b)]}" for a in component for b in component if (a, b) in where]
        found.append((component, f"cycle between {', '.join(component)}:\n" + "\n".join(inside)))
    return found


def module_cycle_problems(edges, where, notes, waivers):
    """The module cycles that are problems; those of a folder in waivers go to notes instead, and
    a waiver without a cycle is a problem of its own."""
    problems, waived = [], set()
    for component, problem in cycle_problems(edges, where):
        folder = component[0].split("/")[0]
        if folder in waivers:
            waived.add(folder)
            notes.append(f"waived ({waivers[folder]}): {problem}")
        else:
            problems.append(problem)
    for folder in sorted(set(waivers) - waived):
        problems.append(f"{folder}/ has no module cycle left: remove its entry from CYCLES_WAIVED")
    return problems


def check(src, notes=None, waivers=None):
    """The problems found under src, one line each. Module cycles of the folders in waivers
    (folder -> reason, as CYCLES_WAIVED) go to notes instead."""
    problems = []
    found = list(includes(src))
    graph = {}
    for path, _, _, target in found:
        graph.setdefault(path, set()).add(target)
    gpio_reach = reaching(graph, os.path.normpath(os.path.join(src, GPIO)))
    folders, modules = {}, {}  # what includes what, between folders and between modules of one
    where = {}                 # (includer, included) -> the first include that makes the edge
    for path, number, text, target in found:
        lower, upper = folder_of(src, path), folder_of(src, target)
        shown = f"{os.path.relpath(path, os.path.dirname(src))}:{number}: #include \"{text}\""
        for why in (rule_broken(lower, upper), gpio_broken(src, path, target, gpio_reach)):
            if why:
                problems.append(f"{shown}: {why}")
        if lower != upper and lower and upper:
            folders.setdefault(lower, set()).add(upper)
            where.setdefault((lower, upper), shown)
        elif lower == upper and lower:
            a, b = module_of(src, path), module_of(src, target)
            if a != b:
                modules.setdefault(a, set()).add(b)
                where.setdefault((a, b), shown)
    problems += [problem for _, problem in cycle_problems(folders, where)]
    return problems + module_cycle_problems(modules, where, [] if notes is None else notes, waivers or {})


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    src = os.path.normpath(src)
    if not os.path.isdir(src):
        print(f"layers: {src} is not a directory", file=sys.stderr)
        return 2
    notes = []
    problems = check(src, notes, CYCLES_WAIVED)
    for p in notes + problems:
        print(p)
    count = sum(1 for _ in includes(src))
    print(f"layers: {count} includes under {src}, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
