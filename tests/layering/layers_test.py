#!/usr/bin/env python3
"""The layer check itself, on small source trees made for each case."""
import os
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


HEADERS = {f"{d}/{d}.h": "#pragma once\n" for d in
           ["base", "settings", "logging", "storage", "board", "actuation", "sensors", "identity",
            "cloud", "camera", "messaging", "supervision", "extras"]}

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
    ("supervision/main.cpp", '#include "extras/extras.h"\n', None),
    ("messaging/mqtt.cpp", '#include "extras/extras.h"\n',
     'src/messaging/mqtt.cpp:1: #include "extras/extras.h": only supervision may use extras'),
    ("newpart/thing.cpp", '#include "base/base.h"\n',
     'src/newpart/thing.cpp:1: #include "base/base.h": newpart/ is in no layer (add it to the table in tests/layering/layers.py)'),
    ("main.cpp", '#include "base/base.h"\n',
     'src/main.cpp:1: #include "base/base.h": files directly in src/ belong to no layer'),
    # Not ours: a library header, a name that is no file under src/, an angle-bracket include.
    ("base/delay.cpp", '#include "mosquitto.h"\n#include "cloud/nothing.h"\n#include <cloud/cloud.h>\n', None),
    ("board/gpio.h", '// #include "cloud/cloud.h" is not an include\n', None),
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


if __name__ == "__main__":
    unittest.main()
