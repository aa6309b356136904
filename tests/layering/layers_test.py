#!/usr/bin/env python3
"""The layer check itself, on small source trees made for each case."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers  # noqa: E402


def tree(files):
    """A temporary src/ holding these files ({path: text}); the caller removes it."""
    top = tempfile.TemporaryDirectory(prefix="rcunit-layers-")
    src = os.path.join(top.name, "src")
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
        with open(os.path.join(src, path), "w") as f:
            f.write(text)
    return top, src


GPIO_INCLUDE = '#include "board/gpio.h"\n'
GPIO_ONLY = "only the files GPIO_USERS names in tests/layering/layers.py may use board/gpio.h"

HEADERS = {f"{d}/{d}.h": "#pragma once\n" for d in
           ["base", "settings", "logging", "storage", "board", "actuation", "sensors", "identity",
            "cloud", "camera", "messaging", "supervision", "extras"]} | {"board/gpio.h": "#pragma once\n"}

# (file, its text, the problem expected or None)
CASES = [
    ("messaging/mqtt.cpp", '#include "actuation/actuation.h"\n', None),
    ("supervision/main.cpp", '#include "messaging/messaging.h"\n#include "base/base.h"\n', None),
    ("actuation/gpio.cpp", '#include "base/base.h"\n#include "cloud/cloud.h"\n',
     'src/actuation/gpio.cpp:2: #include "cloud/cloud.h": cloud is a higher layer than actuation'),
    ("base/delay.cpp", '  #  include "settings/settings.h"\n',
     'src/base/delay.cpp:1: #include "settings/settings.h": settings is a higher layer than base'),
    ("sensors/warm.cpp", '#include "../supervision/supervision.h"\n',
     'src/sensors/warm.cpp:1: #include "../supervision/supervision.h": supervision is a higher layer than sensors'),
    ("cloud/request.cpp", '#include "camera/camera.h"\n',
     'src/cloud/request.cpp:1: #include "camera/camera.h": cloud and camera are one layer and may not include each other'),
    ("camera/opensh.cpp", '#include "cloud/cloud.h"\n',
     'src/camera/opensh.cpp:1: #include "cloud/cloud.h": camera and cloud are one layer and may not include each other'),
    ("camera/opensh.cpp", '#include "camera.h"\n#include "identity/identity.h"\n', None),
    ("extras/pool.cpp", '#include "board/board.h"\n#include "logging/logging.h"\n#include "extras/extras.h"\n', None),
    ("extras/pool.cpp", '#include "actuation/actuation.h"\n',
     'src/extras/pool.cpp:1: #include "actuation/actuation.h": extras may use only base, settings, logging, storage, board'),
    ("supervision/main.cpp", '#include "extras/extras.h"\n',
     'src/supervision/main.cpp:1: #include "extras/extras.h": no floor may use extras: the program does not link them'),
    ("messaging/mqtt.cpp", '#include "extras/extras.h"\n',
     'src/messaging/mqtt.cpp:1: #include "extras/extras.h": no floor may use extras: the program does not link them'),
    ("newpart/thing.cpp", '#include "base/base.h"\n',
     'src/newpart/thing.cpp:1: #include "base/base.h": newpart/ is in no layer (add it to the table in tests/layering/layers.py)'),
    ("main.cpp", '#include "base/base.h"\n',
     'src/main.cpp:1: #include "base/base.h": files directly in src/ belong to no layer'),
    # Not ours: a library header, a name that is no file under src/, an angle-bracket include.
    ("base/delay.cpp", '#include "mosquitto.h"\n#include "cloud/nothing.h"\n#include <cloud/cloud.h>\n', None),
    ("board/gpio.h", '// #include "cloud/cloud.h" is not an include\n', None),
    # The GPIO interface: the files and folders GPIO_USERS names, and nothing else.
    ("actuation/car.cpp", GPIO_INCLUDE, None),
    ("board/sim_board.cpp", GPIO_INCLUDE, None),
    ("extras/infrared_gun.cpp", GPIO_INCLUDE, None),
    ("sensors/INA226.cpp", GPIO_INCLUDE, None),
    ("sensors/estop_input.cpp", GPIO_INCLUDE, None),
    ("supervision/main.cpp", GPIO_INCLUDE, None),
    ("supervision/rest_mode.cpp", GPIO_INCLUDE, None),
    ("sensors/battery.cpp", GPIO_INCLUDE, 'src/sensors/battery.cpp:1: #include "board/gpio.h": ' + GPIO_ONLY),
    ("supervision/thread_main.cpp", GPIO_INCLUDE, 'src/supervision/thread_main.cpp:1: #include "board/gpio.h": ' + GPIO_ONLY),
    ("messaging/mqtt.cpp", '#include "../board/gpio.h"\n', 'src/messaging/mqtt.cpp:1: #include "../board/gpio.h": ' + GPIO_ONLY),
    # Named by file: a file beside a named one is not named.
    ("sensors/INA226_extra.cpp", GPIO_INCLUDE, 'src/sensors/INA226_extra.cpp:1: #include "board/gpio.h": ' + GPIO_ONLY),
]


class Rules(unittest.TestCase):
    def test_each_case(self):
        for path, text, expected in CASES:
            with self.subTest(path=path, text=text):
                top, src = tree({**HEADERS, path: text})
                with top:
                    problems = layers.check(src)
                self.assertEqual(problems, [expected] if expected else [])

    def test_every_include_of_a_file_is_read(self):
        top, src = tree({**HEADERS, "base/a.cpp": '#include "base/base.h"\n#include "storage/storage.h"\n'})
        with top:
            self.assertEqual(len(list(layers.includes(src))), 2)
            self.assertEqual(layers.main(["layers", src]), 1)


class Cycles(unittest.TestCase):
    def test_folder_cycles_are_found(self):
        edges = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a", "e"}, "e": {"d"}, "f": {"a"}}
        self.assertEqual(sorted(layers.cycles(edges)), [["a", "b", "c"], ["d", "e"]])

    def test_a_graph_without_cycles_has_none(self):
        self.assertEqual(layers.cycles({"a": {"b", "c"}, "b": {"c"}}), [])

    def test_a_cycle_is_reported_with_its_includes(self):
        # Two upward includes that close a loop: each is named, and so is the loop.
        top, src = tree({**HEADERS,
                         "actuation/gpio.cpp": '#include "cloud/cloud.h"\n',
                         "cloud/request.cpp": '#include "actuation/actuation.h"\n'})
        with top:
            problems = layers.check(src)
        self.assertEqual(problems, [
            'src/actuation/gpio.cpp:1: #include "cloud/cloud.h": cloud is a higher layer than actuation',
            'cycle between actuation, cloud:\n'
            '  src/actuation/gpio.cpp:1: #include "cloud/cloud.h"\n'
            '  src/cloud/request.cpp:1: #include "actuation/actuation.h"',
        ])


class GpioThroughHeaders(unittest.TestCase):
    def test_a_header_that_brings_in_the_interface_passes_it_on(self):
        # A header of sensors includes the interface: both it and whoever includes it are named,
        # and a header of actuation may include it, but not pass it on outside GPIO_USERS.
        top, src = tree({**HEADERS,
                         "sensors/heat.h": GPIO_INCLUDE,
                         "messaging/status.cpp": '#include "sensors/heat.h"\n',
                         "actuation/actuation.h": GPIO_INCLUDE,
                         "actuation/car.cpp": '#include "actuation/actuation.h"\n',
                         "cloud/request.cpp": '#include "actuation/actuation.h"\n'})
        with top:
            problems = layers.check(src)
        through = GPIO_ONLY + " (it brings in board/gpio.h)"
        self.assertEqual(sorted(problems), sorted([
            'src/sensors/heat.h:1: #include "board/gpio.h": ' + GPIO_ONLY,
            'src/messaging/status.cpp:1: #include "sensors/heat.h": ' + through,
            'src/cloud/request.cpp:1: #include "actuation/actuation.h": ' + through,
        ]))

    def test_the_files_named_are_there(self):
        # A name in GPIO_USERS that matches no file would let a renamed file go unchecked.
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
        for user in layers.GPIO_USERS:
            with self.subTest(user=user):
                self.assertTrue(os.path.exists(os.path.join(src, user)), user)


class ModuleCycles(unittest.TestCase):
    # (files of one folder, the cycles expected as their module lists)
    CASES = [
        ("two modules include each other",
         {"identity/a.cpp": '#include "identity/a.h"\n#include "identity/b.h"\n',
          "identity/a.h": "", "identity/b.h": "", "identity/b.cpp": '#include "identity/a.h"\n'},
         [["identity/a", "identity/b"]]),
        ("through their headers alone",
         {"board/a.h": '#include "board/b.h"\n', "board/b.h": '#include "a.h"\n'},
         [["board/a", "board/b"]]),
        ("round three modules",
         {"storage/a.cpp": '#include "storage/b.h"\n', "storage/b.cpp": '#include "storage/c.h"\n',
          "storage/c.cpp": '#include "storage/a.h"\n', "storage/a.h": "", "storage/b.h": "", "storage/c.h": ""},
         [["storage/a", "storage/b", "storage/c"]]),
        ("a chain is no cycle, nor is a module's own header",
         {"storage/a.cpp": '#include "storage/a.h"\n#include "storage/b.h"\n', "storage/a.h": "",
          "storage/b.cpp": '#include "storage/b.h"\n#include "storage/c.h"\n', "storage/b.h": "", "storage/c.h": ""},
         []),
        ("the same names in two folders are two modules",
         {"cloud/a.cpp": '#include "base/a.h"\n', "base/a.h": "", "base/a.cpp": '#include "base/a.h"\n'},
         []),
    ]

    def test_each_case(self):
        for name, files, expected in self.CASES:
            with self.subTest(name):
                top, src = tree({**HEADERS, **files})
                with top:
                    problems = layers.check(src)
                heads = [p.split(":\n")[0] for p in problems]
                self.assertEqual(heads, [f"cycle between {', '.join(c)}" for c in expected])

    def test_a_cycle_names_its_includes(self):
        top, src = tree({**HEADERS, **self.CASES[0][1]})
        with top:
            problems = layers.check(src)
        self.assertEqual(problems, [
            'cycle between identity/a, identity/b:\n'
            '  src/identity/a.cpp:2: #include "identity/b.h"\n'
            '  src/identity/b.cpp:1: #include "identity/a.h"',
        ])

    def test_a_waived_folder_shows_its_cycle_and_a_waiver_without_one_fails(self):
        top, src = tree({**HEADERS, **self.CASES[0][1]})
        with top:
            notes = []
            self.assertEqual(layers.check(src, notes, {"identity": "being rewritten"}), [])
            self.assertEqual(len(notes), 1)
            self.assertTrue(notes[0].startswith("waived (being rewritten): cycle between identity/a, identity/b:"))
            self.assertEqual(layers.check(src, [], {"identity": "x", "storage": "y"}),
                             ["storage/ has no module cycle left: remove its entry from CYCLES_WAIVED"])


class ThePlanInTheDocs(unittest.TestCase):
    """docs/architecture.md ("Floors") and the checker name the same floors and GPIO users."""

    PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "architecture.md")

    @classmethod
    def setUpClass(cls):
        with open(cls.PAGE, encoding="utf-8") as f:
            text = f.read()
        start = text.index("\n## Floors\n")
        end = text.find("\n## ", start + 1)
        cls.section = text[start:end if end >= 0 else len(text)]

    def table_rows(self, header):
        """The first column's names (in backticks) of each row of the table under this header line."""
        lines = self.section[self.section.index(header):].splitlines()
        rows = []
        for line in lines[2:]:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.strip("|").split("|")]
            rows.append(cells)
        return rows

    def test_the_floors_are_in_the_checkers_order(self):
        rows = self.table_rows("| floor | folders |")
        self.assertEqual([int(r[0]) for r in rows], list(range(1, len(rows) + 1)))
        self.assertEqual([re.findall(r"`([^`]+)`", r[1]) for r in rows], layers.RANKS)
        self.assertTrue(all(r[2] for r in rows), "every floor says why it stands there")
        self.assertIn("Beside the floors: `extras`", self.section)

    def test_the_gpio_users_are_the_checkers(self):
        rows = self.table_rows("| who | why |")
        self.assertEqual(sorted(re.findall(r"`([^`]+)`", r[0])[0] for r in rows), sorted(layers.GPIO_USERS))


if __name__ == "__main__":
    unittest.main()
