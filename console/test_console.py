#!/usr/bin/python3
"""The console against a real mosquitto, real units on the simulated board and real Chromium.

Environment: RCUNIT_BINARY (default build/rcunit), RCUNIT_CONSOLE_SCREENSHOTS (default
console/screenshots).
"""
import asyncio
import csv
import http.client
import http.cookies
import io
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import types
import threading
import time
import unittest
import urllib.parse

import aiohttp
import paho.mqtt.client as mqtt
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select
from selenium.webdriver.common.actions import interaction
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.actions.pointer_input import PointerInput
from selenium.common.exceptions import StaleElementReferenceException

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import accounts  # noqa: E402
import audit  # noqa: E402
import link  # noqa: E402
import rcconsole  # noqa: E402

BINARY = os.path.abspath(os.environ.get("RCUNIT_BINARY", os.path.join(HERE, "..", "build", "rcunit")))
SHOTS = os.environ.get("RCUNIT_CONSOLE_SCREENSHOTS", os.path.join(HERE, "screenshots"))
CAR, TANK = "AB0101CDEFGHIJ", "AB0201CDEFGHIJ"
REST = 75  # the car's throttle at rest, pin 21
# The rig's accounts: name -> (role, password).
PEOPLE = {"op": ("operator", "op pass"), "boss": ("admin", "boss pass"), "eye": ("viewer", "eye pass")}
STRAIGHT = 75  # its steering straight ahead, pin 2


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from testlib import clean_env, free_port, listening, private_chromium, stop, wait_for  # noqa: E402


class Trace:
    """The values a pin's hardware PWM took, in order, from the unit's VCD trace."""

    def __init__(self, path):
        self.path = path

    def pwm(self, pin):
        ident = f"p{pin}"
        values = []
        if not os.path.exists(self.path):
            return values
        with open(self.path) as f:
            for line in f:
                if line.startswith("b") and line.rstrip("\n").endswith(" " + ident):
                    bits, name = line[1:].split()
                    if name == ident:
                        values.append(int(bits, 2))
        return values

    def last(self, pin):
        v = self.pwm(pin)
        return v[-1] if v else None


class Unit:
    def __init__(self, root, device_id, broker_port, settings=None):
        self.id = device_id
        self.base = os.path.join(root, device_id)
        os.makedirs(self.base)
        with open(os.path.join(self.base, "Deviceld.txt"), "w") as f:
            f.write(device_id + "\n")
        with open(os.path.join(self.base, "version.conf"), "w") as f:
            f.write("1.0.0-test\n")
        with open(os.path.join(self.base, "thermal"), "w") as f:
            f.write("45200\n")
        shims = os.path.join(self.base, "bin")
        os.mkdir(shims)
        with open(os.path.join(shims, "pkill"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(shims, "pkill"), 0o755)
        self.trace = Trace(os.path.join(self.base, "trace.vcd"))
        env = clean_env()
        env.update({
            "PATH": shims + ":" + env.get("PATH", "/usr/bin:/bin"),
            "RCUNIT_BASE_DIR": self.base,
            "RCUNIT_BROKER_HOST": "127.0.0.1",
            "RCUNIT_BROKER_PORT": str(broker_port),
            "RCUNIT_STARTUP_PAUSE_S": "0",
            "RCUNIT_MQTT_START_DELAY_S": "0",
            "RCUNIT_COMMAND_QUIET_S": "0",
            "RCUNIT_REPORT_FIRST_S": "0",
            "RCUNIT_REPORT_PERIOD_S": "1",
            "RCUNIT_REBOOT_COMMAND": "true",
            "RCUNIT_BROWSER": "/bin/true",
            "RCUNIT_CONFIG_URL": "http://127.0.0.1:1",
            "RCUNIT_HTTP_CONNECT_TIMEOUT_S": "2",
            "RCUNIT_HTTP_TIMEOUT_S": "5",
            "RCUNIT_THERMAL_FILE": os.path.join(self.base, "thermal"),
            "RCUNIT_SIM_TRACE": self.trace.path,
            "RCUNIT_DESKTOP_USER": "root" if os.getuid() == 0 else os.environ.get("USER", ""),
        })
        env.update(settings or {})
        self.env = env
        self.err = open(os.path.join(self.base, "stderr"), "a")
        self.proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=self.err)

    def restart(self):
        """Stops the unit and starts it again in its base directory, as after a reboot."""
        stop(self.proc)
        self.proc = subprocess.Popen([BINARY], env=self.env, stdout=subprocess.DEVNULL, stderr=self.err)

    def log(self):
        path = os.path.join(self.base, "log", "log.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        stop(self.proc)
        self.err.close()


def session_cookie(origin, name):
    """name=value of the cookie of a session signed in as name at a bridge (through the sign-in form's POST)."""
    # Plain HTTP, so that it serves inside a test's event loop as well as outside one.
    connection = http.client.HTTPConnection(origin.split("//", 1)[1], timeout=10)
    try:
        connection.request("POST", "/login", urllib.parse.urlencode({"name": name, "password": PEOPLE[name][1]}),
                           {"Origin": origin, "Content-Type": "application/x-www-form-urlencoded"})
        r = connection.getresponse()
        cookie = http.cookies.SimpleCookie(r.getheader("Set-Cookie", "")).get(rcconsole.COOKIE)
        if r.status != 303 or cookie is None:
            raise AssertionError(f"{name} not signed in ({r.status})")
    finally:
        connection.close()
    return f"{rcconsole.COOKIE}={cookie.value}"


class Rig:
    """A broker, units and the console bridge, started in order and stopped in reverse."""

    def __init__(self, unit_ids, unit_settings=None, bridge_settings=None):
        self.root = tempfile.mkdtemp(prefix="rcunit-console-test-")
        self.procs, self.units = [], {}
        try:
            self.port = free_port()
            self.broker_conf = os.path.join(self.root, "mosquitto.conf")
            with open(self.broker_conf, "w") as f:
                f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
            self.broker = None
            self.start_broker()
            for uid in unit_ids:
                self.units[uid] = Unit(self.root, uid, self.port, (unit_settings or {}).get(uid))
            for u in self.units.values():
                wait_for(lambda: "Connected to broker" in u.log(), 30, f"{u.id} to connect")
            self.state = os.path.join(self.root, "console-state")
            for name, (role, password) in PEOPLE.items():
                accounts.add(os.path.join(self.state, "accounts"), name, role, password)
            # A port of its own, so that the bridge can start again on it.
            self.listen_port = str(free_port())
            self.bridge, self.url = self.start_bridge(listen_port=self.listen_port, **(bridge_settings or {}))
            self.origin = self.url.rstrip("/")
            self.cookies = {}
        except BaseException:
            self.close()
            raise

    def cookie(self, name="op"):
        """The Cookie header of a session signed in as name (through the sign-in form's POST)."""
        if name not in self.cookies:
            self.cookies[name] = session_cookie(self.origin, name)
        return {"Cookie": self.cookies[name]}

    def ws_url(self):
        return self.origin.replace("http", "ws", 1) + "/ws"

    def start_broker(self):
        """The broker, on the rig's port; again after a test stopped it."""
        if self.broker:
            self.procs.remove(self.broker)
        self.broker = subprocess.Popen(["mosquitto", "-c", self.broker_conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.procs.insert(0, self.broker)
        wait_for(lambda: listening(self.port), 10, "mosquitto")

    def start_bridge(self, **settings):
        """Another console bridge on this broker; returns the process and the address it printed."""
        env = clean_env()
        env.update({"RCUNIT_CONSOLE_BROKER_PORT": str(self.port), "RCUNIT_CONSOLE_LISTEN_PORT": "0",
                    "RCUNIT_CONSOLE_CONF": os.path.join(self.root, "none.conf"),
                    "RCUNIT_CONSOLE_STATE_DIR": os.path.join(self.root, "console-state")})
        env.update({"RCUNIT_CONSOLE_" + k.upper(): v for k, v in settings.items()})
        bridge = subprocess.Popen([sys.executable, os.path.join(HERE, "rcconsole.py")], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(bridge)
        output, line = [], ""
        while "console: open " not in line:
            line = bridge.stdout.readline()
            if not line:
                raise AssertionError("the bridge ended: " + "".join(output))
            output.append(line)
        bridge.output = output
        threading.Thread(target=lambda: [output.append(text) for text in bridge.stdout], daemon=True).start()
        return bridge, line.split("console: open ", 1)[1].strip()

    def close(self):
        for u in self.units.values():
            u.close()
        for p in reversed(self.procs):
            stop(p)
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


class Recorder:
    """Every message on the topics given, as a real subscriber of the broker sees it."""

    def __init__(self, port, topics):
        self.messages = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.client = mqtt.Client(client_id="console-test-recorder-" + os.urandom(4).hex(), protocol=mqtt.MQTTv5)
        self.client.on_connect = lambda c, u, f, rc, p=None: (rcconsole.no_delay(c), c.subscribe([(t, 0) for t in topics]))
        self.client.on_subscribe = lambda *a: self.ready.set()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        if not self.ready.wait(10):
            raise AssertionError("recorder did not subscribe")

    def _on_message(self, c, u, msg):
        with self.lock:
            self.messages.append((msg.topic, msg.payload.decode()))

    def payloads(self, topic):
        with self.lock:
            return [json.loads(p) for t, p in self.messages if t == topic]

    def sequence(self):
        """(topic, payload) of every message in the order received; a topic filter's #, as given."""
        with self.lock:
            return [(t, json.loads(p)) for t, p in self.messages]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class SettingsTest(unittest.TestCase):
    def test_file_then_environment(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
            f.write("# comment\nbroker_host = broker.example\nbroker_port = 1884\nlisten_port=9000\n")
        try:
            s = rcconsole.load_settings(f.name, {"RCUNIT_CONSOLE_BROKER_PORT": "1885"})
            self.assertEqual((s["broker_host"], s["broker_port"], s["listen_port"], s["listen_host"]),
                             ("broker.example", 1885, 9000, "127.0.0.1"))
        finally:
            os.unlink(f.name)

    def test_a_readable_file_with_a_password_is_warned_of(self):
        cases = [  # (file text, mode, warned)
            ("broker_password = secret\n", 0o644, True),
            ("broker_password = secret\n", 0o640, True),
            ("broker_password = secret\n", 0o600, False),
            ("audit_postgres_password = secret\n", 0o644, True),
            ("# password =\nbroker_host = b\n", 0o644, False),
        ]
        for text, mode, warned in cases:
            with self.subTest(text=text, mode=oct(mode)):
                with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
                    f.write(text)
                try:
                    os.chmod(f.name, mode)
                    said = []
                    rcconsole.load_settings(f.name, {}, warn=said.append)
                    self.assertEqual(bool(said), warned, said)
                    if warned:
                        self.assertIn("chmod 600 " + f.name, said[0])
                finally:
                    os.unlink(f.name)

    def test_refused(self):
        cases = [  # (environment, words the error must hold)
            ({"RCUNIT_CONSOLE_BROKER_PORT": "x"}, "broker_port"),
            ({"RCUNIT_CONSOLE_BROKER_PORT": "0"}, "broker_port"),
            ({"RCUNIT_CONSOLE_LISTEN_PORT": "70000"}, "listen_port"),
            ({"RCUNIT_CONSOLE_COLOUR": "red"}, "colour"),
            ({"RCUNIT_CONSOLE_LISTEN_HOST": "0.0.0.0"}, "tls_cert"),
            ({"RCUNIT_CONSOLE_PASSWORD": "secret"}, "--add-account"),
            ({"RCUNIT_CONSOLE_TLS_CERT": "/etc/hostname"}, "both or neither"),
            ({"RCUNIT_CONSOLE_TLS_CERT": "/nonexistent.pem", "RCUNIT_CONSOLE_TLS_KEY": "/etc/hostname"}, "tls_cert"),
            ({"RCUNIT_CONSOLE_PLAIN_HTTP": "maybe"}, "plain_http"),
            ({"RCUNIT_CONSOLE_AUDIT_DAYS": "0"}, "audit_days"),
            ({"RCUNIT_CONSOLE_BROKER_CAFILE": "/nonexistent/ca.pem"}, "broker_cafile"),
            ({"RCUNIT_CONSOLE_AUDIT_POSTGRES": "host=db password=x"}, "audit_postgres: holds a password"),
            ({"RCUNIT_CONSOLE_AUDIT_POSTGRES": "host=db dbname"}, "audit_postgres: not a connection string"),
            ({"RCUNIT_CONSOLE_BRIDGE_NAME": ""}, "bridge_name"),
            ({"RCUNIT_CONSOLE_BRIDGE_NAME": "north\nsouth"}, "bridge_name"),
            ({"RCUNIT_CONSOLE_BRIDGE_NAME": "x" * 65}, "bridge_name"),
        ]
        for env, words in cases:
            with self.subTest(env=env):
                with self.assertRaises(rcconsole.SettingsError) as e:
                    rcconsole.load_settings("/nonexistent.conf", env)
                self.assertIn(words, str(e.exception))
        s = rcconsole.load_settings("/nonexistent.conf", {"RCUNIT_CONSOLE_LISTEN_HOST": "0.0.0.0",
                                                          "RCUNIT_CONSOLE_PLAIN_HTTP": "yes"})
        self.assertEqual(s["plain_http"], "yes")

    def test_own_hosts_as_a_browser_names_them(self):
        for listen, expected in [("127.0.0.1", "127.0.0.1:8080"), ("::1", "[::1]:8080"), ("localhost", "localhost:8080")]:
            with self.subTest(listen=listen):
                bridge = types.SimpleNamespace(s={"listen_host": listen})
                self.assertIn(expected, rcconsole.Bridge.own_hosts(bridge, 8080))

    def test_unit_ids(self):
        for text, good in [(CAR, True), ("AB0101CDEFGHI", False), ("AB0101CDEFGHIJK", False),
                           ("AB0101 DEFGHIJ", False), ("AB0101/DEFGHIJ", False), ("AB0101+DEFGHIJ", False),
                           ("AB0101#DEFGHIJ", False), ("AB0101\u00e9DEFGHIJ", False), (12345678901234, False)]:
            with self.subTest(text=text):
                self.assertEqual(rcconsole.valid_unit_id(text), good)


    def test_report_numbers(self):
        for text, value in [("12.30", 12.3), ("-0.50", -0.5), ("45.20\u00b0C", 45.2), ("", None), ("n/a", None),
                            (None, None), (12, None)]:
            with self.subTest(text=text):
                self.assertEqual(rcconsole.number(text), value)


class AccountsTest(unittest.TestCase):
    """Operators' accounts and sessions, in a state directory of the test's."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rcunit-console-accounts-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.path = os.path.join(self.dir, "accounts")

    def test_accounts_keep_salted_hashes_only(self):
        accounts.add(self.path, "anna", "operator", "correct horse")
        accounts.add(self.path, "ben", "viewer", "correct horse")
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)
        found = accounts.read(self.path)
        self.assertEqual({k: v[0] for k, v in found.items()}, {"anna": "operator", "ben": "viewer"})
        self.assertNotEqual(found["anna"][1], found["ben"][1], "each hash salted on its own")
        with open(self.path) as f:
            self.assertNotIn("correct horse", f.read())
        self.assertTrue(accounts.password_fits("correct horse", found["anna"][1]))
        self.assertFalse(accounts.password_fits("correct horsE", found["anna"][1]))
        self.assertFalse(accounts.password_fits("correct horse", "plain text"))
        accounts.add(self.path, "anna", "admin", "new one")
        found = accounts.read(self.path)
        self.assertEqual(found["anna"][0], "admin")
        self.assertTrue(accounts.password_fits("new one", found["anna"][1]))

    def test_names_roles_and_passwords_refused(self):
        cases = [  # (name, role, password, words)
            ("", "operator", "pw", "1 to 32"),
            ("x" * 33, "operator", "pw", "1 to 32"),
            ("an na", "operator", "pw", "printable"),
            ("an/na", "operator", "pw", "printable"),
            ("anna\u00e9", "operator", "pw", "printable"),
            ("anna", "root", "pw", "role"),
            ("anna", "operator", "", "empty"),
        ]
        for name, role, password, words in cases:
            with self.subTest(name=name, role=role):
                with self.assertRaises(ValueError) as e:
                    accounts.add(self.path, name, role, password)
                self.assertIn(words, str(e.exception))

    def test_sessions(self):
        key = accounts.secret(os.path.join(self.dir, "session.key"))
        self.assertEqual(os.stat(os.path.join(self.dir, "session.key")).st_mode & 0o777, 0o600)
        self.assertEqual(accounts.secret(os.path.join(self.dir, "session.key")), key, "kept across starts")
        good = accounts.session_for(key, "anna", now=1000)
        payload, signature = good.split(".")
        other = accounts.b64(json.dumps({"n": "boss", "e": 10 ** 10}).encode())
        cases = [  # (session, now, name)
            (good, 1000, "anna"),
            (good, 1000 + accounts.SESSION_S + 1, None),
            (f"{other}.{signature}", 1000, None),
            (accounts.session_for(b"k" * 32, "anna", now=1000), 1000, None),
            ("", 1000, None),
            ("a.b.c", 1000, None),
            (None, 1000, None),
        ]
        for session, now, name in cases:
            with self.subTest(session=session, now=now):
                self.assertEqual(accounts.session_name(key, session, now=now), name)

    def test_a_removed_account_ends_its_sessions(self):
        accounts.add(self.path, "anna", "operator", "pw")
        settings = rcconsole.load_settings("/nonexistent.conf", {"RCUNIT_CONSOLE_STATE_DIR": self.dir})
        bridge = rcconsole.Bridge(settings, log=lambda text: None)
        bridge.key = accounts.secret(os.path.join(self.dir, "session.key"))
        request = types.SimpleNamespace(cookies={rcconsole.COOKIE: accounts.session_for(bridge.key, "anna")})
        self.assertEqual(bridge.person(request), ("anna", "operator"))
        with open(self.path, "w") as f:
            f.write("# nobody\n")
        os.utime(self.path, ns=(1, 1))  # a change the bridge sees, however fast the test
        self.assertIsNone(bridge.person(request))

    def test_the_tool_adds_an_account(self):
        env = dict(clean_env(), RCUNIT_CONSOLE_STATE_DIR=self.dir, RCUNIT_CONSOLE_CONF="/nonexistent.conf")
        done = subprocess.run([sys.executable, os.path.join(HERE, "rcconsole.py"), "--add-account", "anna", "--role",
                               "viewer"], input="s3cret\n", env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("account anna (viewer) saved", done.stdout)
        role, digest = accounts.read(self.path)["anna"]
        self.assertEqual(role, "viewer")
        self.assertTrue(accounts.password_fits("s3cret", digest))


class UnitInputTest(unittest.TestCase):
    """What a unit publishes, as the bridge reads it before anything else sees it."""

    def test_bounds_before_parsing(self):
        deep = lambda n: ("[" * n + "]" * n).encode()
        cases = [  # (payload, words of the refusal, or None when it is read)
            (b'{"status":"online"}', None),
            (b'{"a":' + deep(15) + b'}', None),
            (b'{"a":' + deep(16) + b'}', "nested 17 deep"),
            (b'{"a":' + deep(5000) + b'}', "nested 5001 deep"),
            # Brackets in strings are text, an escaped quote ends no string.
            (b'{"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\\" [[[[[[[[[[[[[[[[[[[[["}', None),
            (b'{"v":NaN}', "NaN"),
            (b'{"v":Infinity}', "Infinity"),
            (b'{"v":-Infinity}', "-Infinity"),
            (b'{"v":1e999}', "finite"),
            (b'{"v":' + b"9" * 30 + b'}', "too large"),
            (b'{"v":"' + b"x" * rcconsole.MAX_UNIT_BYTES + b'"}', "bytes, more than"),
            (b'{"v":"\xff"}'.replace(b"\\xff", b"\xff"), "utf-8"),
            (b'[1, 2]', "not a JSON object"),
            (b'', "Expecting value"),
            (b'{"v":', "Expecting value"),
        ]
        for payload, words in cases:
            with self.subTest(payload=payload[:40]):
                if words is None:
                    self.assertIsInstance(rcconsole.parse_untrusted(payload), dict)
                else:
                    with self.assertRaises(ValueError) as e:
                        rcconsole.parse_untrusted(payload)
                    self.assertIn(words, str(e.exception))

    def test_a_reply_may_carry_a_whole_diagnostics_answer(self):
        # The unit cuts its answer at 64 KiB; a status or report that large is refused still,
        # and the depth bound holds on replies as well.
        answer = b'{"result":"applied","code":0,"log":{"lines":["' + b"x" * (64 * 1024 - 60) + b'"]}}'
        self.assertIsInstance(rcconsole.parse_untrusted(answer, rcconsole.MAX_REPLY_BYTES), dict)
        with self.assertRaises(ValueError):
            rcconsole.parse_untrusted(answer + b" " * 100)
        with self.assertRaises(ValueError) as e:
            rcconsole.parse_untrusted(b'{"a":' + b"[" * 5000 + b"]" * 5000 + b'}', rcconsole.MAX_REPLY_BYTES)
        self.assertIn("nested 5001 deep", str(e.exception))
        with self.assertRaises(ValueError):
            rcconsole.parse_untrusted(b'{"v":"' + b"x" * rcconsole.MAX_REPLY_BYTES + b'"}', rcconsole.MAX_REPLY_BYTES)

    def test_types_of_what_the_page_reads(self):
        online = {"status": "online", "id": CAR, "estop": True, "latch": 7, "levels": {"warn_v": 11.1, "low_v": 11}}
        cases = [  # (check, message, words of the problem, or "" when it fits)
            (rcconsole.status_problem, online, ""),
            (rcconsole.status_problem, dict(online, newer_field=[1, {"x": 2}]), ""),
            (rcconsole.status_problem, dict(online, estop="yes"), "estop is not bool"),
            (rcconsole.status_problem, dict(online, latch=True), "latch is not integer"),
            (rcconsole.status_problem, dict(online, latch=1.5), "latch is not integer"),
            (rcconsole.status_problem, dict(online, levels=[11.1]), "levels is not dict"),
            (rcconsole.status_problem, dict(online, levels={"warn_v": "11.1"}), "levels.warn_v is not a number"),
            (rcconsole.status_problem, dict(online, update={"step": 3}), "update.step is not str"),
            (rcconsole.status_problem, dict(online, driver=None), "driver is not str"),
            (rcconsole.status_problem, {"id": CAR}, "no status"),
            (rcconsole.report_problem, {"head": {"message_type": 1}, "body": {"V:": "12.00", "ip": "10.0.0.2"}}, ""),
            (rcconsole.report_problem, {"body": "12 V"}, "body is not dict"),
            (rcconsole.report_problem, {"body": {"V:": {"x": 1}}}, "body.V: is not a plain value"),
            (lambda d: rcconsole.wrong_type(d, rcconsole.REPLY_TYPES), {"result": "applied", "code": 0, "t1": 5.5}, ""),
            (lambda d: rcconsole.wrong_type(d, rcconsole.REPLY_TYPES), {"result": "applied", "code": "0"}, "code is not integer"),
        ]
        for check, message, words in cases:
            with self.subTest(message=message):
                problem = check(message)
                if words:
                    self.assertIn(words, problem)
                else:
                    self.assertEqual(problem, "")


class LinkTest(unittest.TestCase):
    """A unit's link health from the requests sent to it and its replies, on a clock of the test's."""

    def test_unanswered_and_round_trips(self):
        u = link.new_link()
        self.assertEqual(link.summary(u, 0), {"heard_ms": None, "waiting_ms": 0, "unanswered": 0, "p50": None,
                                              "worst": None, "replies": 0})
        for key, at, rtt in [("a", 1.0, 0.010), ("b", 2.0, 0.030), ("c", 3.0, 0.020), ("d", 4.0, 0.400)]:
            link.sent(u, key, at)
            self.assertAlmostEqual(link.answered(u, key, at + rtt), rtt * 1000)
        self.assertIsNone(link.answered(u, "never sent", 4.5))
        link.sent(u, "e", 5.0)
        cases = [  # (now, what the summary holds)
            (5.5, {"heard_ms": 1000, "waiting_ms": 500, "unanswered": 0, "p50": 20.0, "worst": 400.0, "replies": 4}),
            (6.0, {"waiting_ms": 1000, "unanswered": 1}),
            # Given up after 5 s: no longer waited for, still counted for the minute.
            (10.5, {"waiting_ms": 0, "unanswered": 1, "replies": 4}),
            # The first two round trips are more than a minute old.
            (62.5, {"unanswered": 1, "p50": 20.0, "worst": 400.0, "replies": 2}),
            (70.6, {"unanswered": 0, "p50": None, "worst": None, "replies": 0, "heard_ms": 66100}),
        ]
        for now, expected in cases:
            with self.subTest(now=now):
                got = link.summary(u, now)
                self.assertEqual({k: got[k] for k in expected}, expected)

    def test_one_probe_waits_at_a_time(self):
        u = link.new_link()
        self.assertTrue(link.probe_due(u))
        link.sent(u, "p1", 0)
        u["probe"] = "p1"
        self.assertFalse(link.probe_due(u))
        link.answered(u, "p1", 0.1)
        self.assertTrue(link.probe_due(u))
        link.sent(u, "p2", 1)
        u["probe"] = "p2"
        link.summary(u, 6.5)  # given up
        self.assertTrue(link.probe_due(u))

    def test_waiting_is_bounded(self):
        u = link.new_link()
        for n in range(link.MAX_WAITING + 10):
            link.sent(u, n, n / 1000)
        self.assertEqual(len(u["waiting"]), link.MAX_WAITING)
        self.assertNotIn(0, u["waiting"])
        self.assertEqual(link.summary(u, 0.3)["unanswered"], 10)


class AuditTest(unittest.TestCase):
    """What the audit's events log makes of the units' statuses (the store itself: test_store)."""

    def test_events_of_a_status_change(self):
        online = {"status": "online", "version": "1.0", "ip": "10.0.0.2", "estop": False}
        stopped = dict(online, estop=True, latch=5, estop_by="message", estop_driver="console-1", estop_reason="why")
        cases = [  # (before, after, events)
            (None, online, [("online", "", "version 1.0, ip 10.0.0.2")]),
            (online, online, []),
            (online, stopped, [("stopped", "console-1", "latch 5 by message: why")]),
            (stopped, dict(stopped, latch=6), [("stopped", "console-1", "latch 6 by message: why")]),
            (stopped, online, [("re-armed", "", "latch 5")]),
            (online, dict(online, driver="console-1"), [("hold taken", "console-1", "")]),
            (dict(online, driver="console-1"), online, [("hold released", "console-1", "")]),
            (dict(online, driver="a"), dict(online, driver="b"), [("hold released", "a", ""), ("hold taken", "b", "")]),
            (online, dict(online, battery="low", levels={"low_v": 11.5}), [("battery low", "", '{"low_v": 11.5}')]),
            (stopped, {"status": "offline", "reason": "lost"}, [("offline", "", "lost")]),
        ]
        for before, after, events in cases:
            with self.subTest(before=before, after=after):
                self.assertEqual(audit.status_events(before, after), events)


class BridgeTest(unittest.TestCase):
    """The bridge's WebSocket, spoken to directly, against a real broker and a real car."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig([CAR])

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def connect(self, cookie=None, origin=None, host=None):
        async def go():
            url = self.rig.ws_url()
            headers = {"Origin": origin if origin is not None else self.rig.origin}
            if cookie is not None:
                headers["Cookie"] = cookie
            if host:
                headers["Host"] = host
            async with aiohttp.ClientSession() as session:
                try:
                    async with session.ws_connect(url, headers=headers) as ws:
                        hello = await ws.receive_json(timeout=10)
                        return hello["type"]
                except aiohttp.WSServerHandshakeError as e:
                    return e.status
        return asyncio.run(go())

    def test_the_mqtt_socket_sends_at_once(self):
        # Nagle's algorithm would hold a small command back until the last one is acknowledged.
        settings = rcconsole.load_settings(None, {"RCUNIT_CONSOLE_BROKER_PORT": str(self.rig.port)})
        bridge = rcconsole.Bridge(settings, log=lambda text: None)
        bridge.client.connect("127.0.0.1", self.rig.port)
        bridge.client.loop_start()
        self.addCleanup(lambda: (bridge.client.loop_stop(), bridge.client.disconnect()))
        wait_for(lambda: bridge.mqtt_connected, 10, "the bridge's connection")
        self.assertNotEqual(bridge.client.socket().getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 0)

    def test_websocket_needs_a_session_and_own_origin(self):
        port = self.rig.origin.rsplit(":", 1)[1]
        good = self.rig.cookie()["Cookie"]
        payload, signature = good.split("=", 1)[1].split(".")
        forged = accounts.session_for(b"another key" * 4, "op")
        cases = [  # (cookie, origin, host, expected)
            (None, None, None, 401),
            (f"{rcconsole.COOKIE}=", None, None, 401),
            (f"{rcconsole.COOKIE}={forged}", None, None, 401),
            (f"{rcconsole.COOKIE}={payload}.{signature[:-1]}{'A' if signature[-1] != 'A' else 'B'}", None, None, 401),
            (good, "http://evil.example", None, 403),
            (good, "", None, 403),
            (good, f"http://evil.example:{port}", f"evil.example:{port}", 403),
            (good, None, None, "hello"),
            # The page served through a TLS proxy in front of the bridge.
            (good, self.rig.origin.replace("http:", "https:", 1), None, "hello"),
        ]
        for cookie, origin, host, expected in cases:
            with self.subTest(cookie=cookie, origin=origin, host=host):
                self.assertEqual(self.connect(cookie, origin, host), expected)

    def test_sign_in(self):
        async def go(method, path, data=None, cookie=None, origin=None):
            headers = {"Origin": origin or self.rig.origin}
            if cookie:
                headers["Cookie"] = cookie
            async with aiohttp.ClientSession() as session:
                async with session.request(method, self.rig.origin + path, data=data, headers=headers,
                                           allow_redirects=False) as r:
                    return r.status, r.headers.get("Location"), r.headers.getall("Set-Cookie", [])

        cases = [  # (method, path, form, signed in, expected status, expected Location)
            ("GET", "/", None, False, 303, "/login"),
            ("GET", "/page/console.js", None, False, 401, None),
            ("GET", "/audit", None, False, 401, None),
            ("GET", "/login", None, False, 200, None),
            ("POST", "/login", {"name": "op", "password": "wrong"}, False, 303, "/login?failed=1"),
            ("POST", "/login", {"name": "nobody", "password": "op pass"}, False, 303, "/login?failed=1"),
            ("GET", "/", None, True, 200, None),
            ("GET", "/page/console.js", None, True, 200, None),
        ]
        for method, path, form, signed_in, status, location in cases:
            with self.subTest(method=method, path=path, form=form, signed_in=signed_in):
                got = asyncio.run(go(method, path, form, self.rig.cookie()["Cookie"] if signed_in else None))
                self.assertEqual(got[:2], (status, location))
        status, location, cookies = asyncio.run(go("POST", "/login", {"name": "boss", "password": "boss pass"}))
        self.assertEqual((status, location), (303, "/"))
        self.assertRegex(cookies[0], rf"^{rcconsole.COOKIE}=[^;]+;.*HttpOnly")
        self.assertIn("SameSite=Strict", cookies[0])
        # A sign-in posted from another site is refused before it is read.
        self.assertEqual(asyncio.run(go("POST", "/login", {"name": "op", "password": "op pass"},
                                        origin="http://evil.example"))[0], 403)
        status, location, cookies = asyncio.run(go("POST", "/logout", cookie=self.rig.cookie()["Cookie"]))
        self.assertEqual((status, location), (303, "/login"))
        self.assertRegex(cookies[0], rf'^{rcconsole.COOKIE}=(""|);')

    def test_tls_for_the_page(self):
        cert, key = os.path.join(self.rig.root, "cert.pem"), os.path.join(self.rig.root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
        bridge, url = self.rig.start_bridge(tls_cert=cert, tls_key=key)
        self.addCleanup(stop, bridge)
        self.assertTrue(url.startswith("https://127.0.0.1:"), url)
        origin = url.rstrip("/")

        async def go():
            async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=False)) as session:
                async with session.post(origin + "/login", data={"name": "op", "password": "op pass"},
                                        headers={"Origin": origin}, allow_redirects=False) as r:
                    return r.status, r.headers.getall("Set-Cookie", [])
        status, cookies = asyncio.run(go())
        self.assertEqual(status, 303)
        self.assertIn("Secure", cookies[0])

    def test_roles_hold_also_for_a_forged_frame(self):
        """Frames written by hand, as a page of each role could send them: the bridge allows
        what the role may, and sets head.driver from the session whatever the frame says."""
        nobody = "AB0101NOSUCHUN"  # a unit that is not running: what is sent moves nothing
        recorder = Recorder(self.rig.port, [f"app2dev/{nobody}", f"app2dev/{nobody}/control/#"])
        self.addCleanup(recorder.close)
        drive = {"head": {"message_type": 3, "driver": "someone-else"}, "body": {"pwm_ctrl": {"mode": 1, "val": 60}}}
        cases = [  # (account, request, payload, refusal or None)
            ("eye", None, drive, "not allowed for a viewer"),
            ("eye", None, {"head": {"message_type": 4}, "body": {"pin_setctrl": {"pin": 23, "val": 1}}},
             "not allowed for a viewer"),
            ("eye", "rearm", {"head": {}, "body": {"latch": 1}}, "not allowed for a viewer"),
            ("eye", "estop", {"head": {"driver": "someone-else"}, "body": {"reason": "viewer stop"}}, None),
            ("eye", "diag", {"head": {}, "body": {"parts": ["identity"]}}, None),
            ("eye", "rates", {"head": {}, "body": {"now": True}}, "not allowed for a viewer"),
            ("eye", "log", {"head": {}, "body": {"level": "debug"}}, "not allowed for a viewer"),
            ("op", None, drive, None),
            ("op", None, {"head": {"message_type": 1}}, "not allowed for an operator"),
            ("op", None, {"head": {"message_type": 2}}, "not allowed for an operator"),
            ("op", None, {"device_id": {"id": "AB0101RENAMEDX", "date": "202612250000"}}, "not allowed for an operator"),
            ("boss", None, {"head": {"message_type": 2}}, None),
        ]

        async def page(account, request, payload):
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(self.rig.ws_url(), headers=dict(self.rig.cookie(account),
                                                                              Origin=self.rig.origin)) as ws:
                    await ws.receive_json(timeout=10)
                    frame = {"type": "command", "unit": nobody, "corr": "f", "tab": "0123abcd", "payload": payload}
                    if request:
                        frame["request"] = request
                    await ws.send_json(frame)
                    # A refusal comes at once; the other pages' traffic (the health every second)
                    # passes meanwhile. Nothing in 1.5 s: sent, and nobody answers for that unit.
                    end = time.monotonic() + 1.5
                    while time.monotonic() < end:
                        try:
                            m = await ws.receive_json(timeout=max(0.01, end - time.monotonic()))
                        except asyncio.TimeoutError:
                            break
                        if m["type"] == "unsent":
                            return m["reason"]
                    return None

        for account, request, payload, refusal in cases:
            with self.subTest(account=account, request=request, payload=payload):
                self.assertEqual(asyncio.run(page(account, request, payload)), refusal)
        wait_for(lambda: len(recorder.sequence()) == 4, 10, "what was allowed, at the broker")
        self.assertEqual([(t, p.get("head", {}).get("driver")) for t, p in recorder.sequence()],
                         [(f"app2dev/{nobody}/control/estop", "eye/0123abcd"),
                          (f"app2dev/{nobody}/control/diag", "eye/0123abcd"),
                          (f"app2dev/{nobody}", "op/0123abcd"), (f"app2dev/{nobody}", "boss/0123abcd")])

    def test_commands_pass_once_as_stamped_and_replies_come_back(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}"])
        self.addCleanup(recorder.close)
        ws_url, headers = self.rig.ws_url(), dict(self.rig.cookie(), Origin=self.rig.origin)
        stamped = {"head": {"message_type": 3, "ts": int(time.time() * 1000), "seq": 7, "driver": "op/0000aaaa"},
                   "body": {"pwm_ctrl": {"mode": 1, "type": 1, "val": 120}, "pin_setctrl": {}}}
        bad_type = {"head": {"message_type": 99}, "body": {"pwm_ctrl": {}, "pin_setctrl": {}}}

        async def first_page():
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(ws_url, headers=headers) as ws:
                    self.assertEqual((await ws.receive_json(timeout=10))["type"], "hello")
                    await ws.send_json({"type": "command", "unit": CAR, "corr": "c1", "tab": "0000aaaa", "payload": stamped})
                    await ws.send_json({"type": "command", "unit": CAR, "corr": "c2", "payload": bad_type})
                    await ws.send_json({"type": "command", "unit": "AB/101", "corr": "c3", "payload": stamped})
                    got = {}
                    while "c1" not in got or "c2" not in got or "c3" not in got:
                        m = await ws.receive_json(timeout=10)
                        if m["type"] in ("reply", "unsent"):
                            got[m["corr"]] = m
                    return got

        got = asyncio.run(first_page())
        self.assertEqual(got["c1"]["type"], "reply")
        self.assertEqual(got["c1"]["data"]["result"], "applied")
        self.assertEqual(got["c1"]["data"].get("seq"), 7)
        self.assertEqual((got["c2"]["type"], got["c2"]["reason"]), ("unsent", "not a console command"))
        self.assertEqual((got["c3"]["type"], got["c3"]["reason"]), ("unsent", "not a unit ID"))

        # A second page's command marks the end of the first page's traffic: the broker keeps
        # one connection's order, so everything the first page caused is recorded before it.
        marker = {"head": {"message_type": 3, "ts": int(time.time() * 1000), "seq": 1, "driver": "op/0000bbbb"},
                  "body": {"pwm_ctrl": {"mode": 2, "type": 1, "val": 10}, "pin_setctrl": {}}}

        async def second_page():
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(ws_url, headers=headers) as ws:
                    await ws.receive_json(timeout=10)
                    await ws.send_json({"type": "command", "unit": CAR, "corr": "m", "tab": "0000bbbb", "payload": marker})
                    while True:
                        m = await ws.receive_json(timeout=10)
                        if m["type"] == "reply":
                            return m

        asyncio.run(second_page())
        wait_for(lambda: marker in recorder.payloads(f"app2dev/{CAR}"), 10, "the marker command")
        self.assertEqual(recorder.payloads(f"app2dev/{CAR}"), [stamped, marker])


    def test_an_ended_mqtt_thread_is_told_to_the_pages_and_started_again(self):
        settings = rcconsole.load_settings("/nonexistent.conf", {"RCUNIT_CONSOLE_BROKER_PORT": str(self.rig.port)})
        said, told = [], []
        bridge = rcconsole.Bridge(settings, log=said.append)
        bridge.deliver = lambda message, page: told.append(message)
        bridge.post = lambda message, page=None: told.append(message)
        bridge.client.connect_async("127.0.0.1", self.rig.port, keepalive=10)
        bridge.client.loop_start()
        self.addCleanup(bridge.client.loop_stop)
        wait_for(lambda: bridge.mqtt_connected, 10, "the bridge connected")
        stop_request = {"type": "command", "unit": CAR, "request": "estop", "payload": {"head": {}}}

        # An exception out of a callback ends paho's thread: this stands for a fault of ours.
        self.addCleanup(setattr, threading, "excepthook", threading.excepthook)
        threading.excepthook = lambda args: None
        def broken(*args):
            raise RuntimeError("a fault in a callback")
        bridge.client.on_message = broken
        wait_for(lambda: not bridge.mqtt_alive(), 20, "the thread to end (at the car's next report)")
        self.assertEqual(bridge.publish("p", stop_request), "not connected to the broker")

        async def watch():
            watcher = asyncio.ensure_future(bridge.watch_mqtt())
            bridge.client.on_message = bridge.on_message
            end = time.monotonic() + 20
            while not (bridge.mqtt_alive() and bridge.mqtt_connected) and time.monotonic() < end:
                await asyncio.sleep(0.05)
            watcher.cancel()
        asyncio.run(watch())
        self.assertIn({"type": "broker", "connected": False, "reason": "the bridge's MQTT thread ended"}, told)
        self.assertIn("console: the MQTT thread ended; starting it again", said)
        handshake = {"type": "command", "unit": CAR, "request": "time", "payload": {"head": {}, "body": {"t0": 1}}}
        self.assertIsNone(bridge.publish("p", handshake))

    def test_the_audit_holds_every_command_with_its_reply(self):
        ws_url, headers = self.rig.ws_url(), dict(self.rig.cookie(), Origin=self.rig.origin)
        drive = {"head": {"message_type": 3, "ts": int(time.time() * 1000), "seq": 1},
                 "body": {"pwm_ctrl": {"mode": 1, "type": 1, "val": 0}, "pin_setctrl": {}}}
        bad = {"head": {"message_type": 99}}

        async def page():
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(ws_url, headers=headers) as ws:
                    await ws.receive_json(timeout=10)
                    await ws.send_json({"type": "command", "unit": CAR, "corr": "a1", "tab": "0a0a0a0a", "payload": drive})
                    await ws.send_json({"type": "command", "unit": CAR, "corr": "a2", "tab": "0a0a0a0a", "payload": bad})
                    while True:
                        m = await ws.receive_json(timeout=10)
                        if m["type"] == "reply" and m["corr"] == "a1":
                            return m["data"]

        # Applied, or refused while the test before still holds the car: the audit says which.
        reply = audit.reply_words(asyncio.run(page()))

        async def get(query, signed_in=True):
            async with aiohttp.ClientSession() as session:
                async with session.get(f"{self.rig.origin}/audit?{query}",
                                       headers=self.rig.cookie() if signed_in else {}) as r:
                    return r.status, await r.text(), r.headers

        def ours():
            status, text, _ = asyncio.run(get("kind=command&q=op/0a0a0a0a"))
            self.assertEqual(status, 200, text)
            return [(r["who"], r["what"], r["reply"]) for r in json.loads(text)]
        wait_for(lambda: ("op/0a0a0a0a", "drive mode 1 val 0", reply) in ours(), 10, "the reply in the audit")
        self.assertEqual(ours(), [("op/0a0a0a0a", "command", "not sent: not a console command"),
                                  ("op/0a0a0a0a", "drive mode 1 val 0", reply)])
        status, text, headers = asyncio.run(get("kind=command&q=op/0a0a0a0a&format=csv"))
        self.assertEqual((status, headers["Content-Type"]), (200, "text/csv; charset=utf-8"))
        self.assertIn("op/0a0a0a0a,drive mode 1 val 0", text)
        for query in ("q=op", "format=csv"):
            with self.subTest(query=query):
                self.assertEqual(asyncio.run(get(query, signed_in=False))[0], 401)
        # The file itself, as another program would read it.
        db = sqlite3.connect(os.path.join(self.rig.root, "console-state", "audit.sqlite"))
        self.addCleanup(db.close)
        events = [w for (w,) in db.execute("SELECT what FROM audit WHERE kind = 'event' ORDER BY id")]
        self.assertEqual(events[:3], ["bridge up", "broker up", "online"])
        self.assertIn("signed in", events)

    def test_pages_are_served_with_a_strict_content_security_policy(self):
        async def get(path):
            async with aiohttp.ClientSession() as session:
                async with session.get(self.rig.origin + path, headers=self.rig.cookie()) as r:
                    return r.headers.get("Content-Security-Policy", "")
        for path in ("/", "/page/console.js", "/login"):
            with self.subTest(path=path):
                policy = asyncio.run(get(path))
                self.assertIn("default-src 'none'", policy)
                self.assertIn("script-src 'self'", policy)
                self.assertIn("frame-ancestors 'none'", policy)

    def test_time_handshake_reaches_the_unit_and_its_reply_the_page(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}/control/time"])
        self.addCleanup(recorder.close)
        ws_url, headers = self.rig.ws_url(), dict(self.rig.cookie(), Origin=self.rig.origin)
        request = {"head": {"driver": "op/0000cccc"}, "body": {"t0": int(time.time() * 1000)}}

        async def page():
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(ws_url, headers=headers) as ws:
                    await ws.receive_json(timeout=10)
                    await ws.send_json({"type": "command", "unit": CAR, "corr": "t", "request": "time", "tab": "0000cccc",
                                        "payload": request})
                    while True:
                        m = await ws.receive_json(timeout=10)
                        if m["type"] in ("reply", "unsent") and m["corr"] == "t":
                            return m

        m = asyncio.run(page())
        self.assertEqual(m["type"], "reply", m)
        d = m["data"]
        self.assertEqual((d["result"], d["code"], d["t0"]), ("applied", 0, request["body"]["t0"]), d)
        self.assertLessEqual(d["t1"], d["t2"])
        self.assertRegex(d["epoch"], r"^[0-9a-f]{16}$")
        wait_for(lambda: recorder.payloads(f"app2dev/{CAR}/control/time"), 10, "the request at the broker")
        self.assertEqual(recorder.payloads(f"app2dev/{CAR}/control/time"), [request])


class BrowserCase(unittest.TestCase):
    """A rig of units and the page in headless Chromium; the helpers its tests share."""
    UNITS = (CAR, TANK)
    UNIT_SETTINGS = {}  # unit -> RCUNIT_* of its own
    BRIDGE_SETTINGS = {}  # the bridge's RCUNIT_CONSOLE_* (lower case, without the prefix)

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.UNITS, cls.UNIT_SETTINGS, cls.BRIDGE_SETTINGS)
        try:
            options = webdriver.ChromeOptions()
            options.binary_location = private_chromium(cls.rig.root, "consoletest")
            for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                        f"--user-data-dir={os.path.join(cls.rig.root, 'chromium')}"):
                options.add_argument(arg)
            cls.downloads = os.path.join(cls.rig.root, "downloads")
            options.add_experimental_option("prefs", {"download.default_directory": cls.downloads,
                                                      "download.prompt_for_download": False})
            if os.environ.get("RCUNIT_CONSOLE_DRIVER_LOG"):
                options.add_argument("--enable-logging")
                options.add_argument("--log-file=" + os.environ["RCUNIT_CONSOLE_DRIVER_LOG"] + ".chromium")
            service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                              service_args=["--verbose"] if os.environ.get("RCUNIT_CONSOLE_DRIVER_LOG") else [],
                              log_path=os.environ.get("RCUNIT_CONSOLE_DRIVER_LOG", os.devnull))
            cls.browser = webdriver.Chrome(service=service, options=options)
        except BaseException:
            cls.rig.close()
            raise
        os.makedirs(SHOTS, exist_ok=True)
        try:
            cls.sign_in(cls.browser, cls.rig, "op")
        except BaseException:
            cls.browser.quit()
            cls.rig.close()
            raise

    @staticmethod
    def sign_in(browser, rig, name):
        """Through the sign-in form, as an operator does; the session's cookie stays in the browser."""
        browser.get(rig.url + "login")
        browser.find_element(By.ID, "name").send_keys(name)
        browser.find_element(By.ID, "password").send_keys(PEOPLE[name][1])
        browser.find_element(By.ID, "sign-in").click()
        wait_for(lambda: not browser.current_url.endswith("/login"), 10, "signed in")

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.rig.close()

    def open(self, fragment=""):
        # A load of its own: going to the address the tab shows, but for its fragment, would not load it.
        self.browser.get("about:blank")
        self.browser.get(self.rig.url + fragment)
        wait_for(lambda: not self.browser.find_element(By.ID, "banner").is_displayed(), 20, "the page to connect")

    def broker_client(self, name):
        """Another MQTT client of the rig's broker (as another console would be), for this test."""
        client = mqtt.Client(client_id=name, protocol=mqtt.MQTTv5)
        client.connect("127.0.0.1", self.rig.port)
        client.loop_start()
        self.addCleanup(client.disconnect)
        self.addCleanup(client.loop_stop)
        return client

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def row(self, unit):
        """A unit's row of the fleet view in one read (the page redraws the table every second)."""
        return self.browser.execute_script(
            "const r = document.getElementById('row-' + arguments[0]);"
            "return r && {state: r.dataset.state, text: r.innerText, volts: r.querySelector('.volts').textContent};",
            unit)

    def row_state(self, unit):
        row = self.row(unit)
        return row and row["state"]

    def rig_audit(self, **where):
        """The audit's rows, newest first, as the bridge's store holds them."""
        db = sqlite3.connect(f"file:{os.path.join(self.rig.state, 'audit.sqlite')}?mode=ro", uri=True)
        try:
            sql = "SELECT what, reply, who, unit FROM audit" + (" WHERE " + " AND ".join(f"{k} = ?" for k in where) if where else "")
            return [dict(zip(("what", "reply", "who", "unit"), r)) for r in db.execute(sql + " ORDER BY id DESC", list(where.values()))]
        finally:
            db.close()

    def hold(self, key):
        ActionChains(self.browser).key_down(key).perform()
        self.addCleanup(lambda: ActionChains(self.browser).key_up(key).perform())

    def throttle(self):
        return self.rig.units[CAR].trace.last(21)

    def unit_state(self):
        return self.browser.find_element(By.ID, "unit-state").get_attribute("data-state")

    def driver_name(self):
        return wait_for(lambda: self.text("me").removeprefix("driver "), 10, "the driver's name")

    def drive_until_it_moves(self, key=Keys.ARROW_UP):
        wait_for(lambda: self.throttle() == REST, 20, "the car at rest")
        ActionChains(self.browser).key_down(key).perform()
        try:
            wait_for(lambda: self.throttle() not in (None, REST), 10, "the throttle to move")
        finally:
            ActionChains(self.browser).key_up(key).perform()
        wait_for(lambda: self.throttle() == REST, 10, "the watchdog to rest the car")



def rcconsole_diag_parts():
    return ("identity", "motion", "counters", "faults", "log", "link", "host", "settings")


def page_hello(rig):
    """The hello a new page gets from the bridge, read as the page reads it."""
    async def go():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(rig.ws_url(), headers=dict(rig.cookie(), Origin=rig.origin)) as ws:
                return json.loads((await ws.receive(timeout=10)).data, parse_constant=rcconsole.refuse_constant)
    return asyncio.run(go())


class HostileUnitTest(BrowserCase):
    """Units that publish what no unit should: the others stay drivable and stoppable, and every
    page, new or open, keeps working."""
    ATTACKS = [  # (topic, payload, retained)
        (f"dev2app/{CAR}", '{"head":{"message_type":1},"body":' + "[" * 5000 + "]" * 5000 + "}", False),
        ("dev2app/AB0101DEEPDEEP", '{"head":{"message_type":1},"body":' + "[" * 5000 + "]" * 5000 + "}", False),
        ("dev2app/AB0101NEARLIMT", '{"body":{"V:":' + "[" * 980 + "]" * 980 + "}}", False),
        ("status/AB0101NANNANNA", '{"status":"online","id":"AB0101NANNANNA","levels":{"warn_v":NaN}}', True),
        ("status/AB0201WRONGTYP", '{"status":"online","id":"AB0201WRONGTYP","estop":"yes","latch":"x"}', True),
        (f"status/{TANK}", '{"status":"online","id":"%s","estop":false,"levels":{"warn_v":Infinity}}' % TANK, False),
        ("dev2app/AB0101HUGEHUGE", '{"body":{"V:":"' + "1" * 100000 + '"}}', False),
    ]

    def attack(self):
        client = mqtt.Client(client_id="console-test-attacker", protocol=mqtt.MQTTv5)
        client.connect("127.0.0.1", self.rig.port)
        client.loop_start()
        try:
            for topic, payload, retained in self.ATTACKS:
                client.publish(topic, payload, qos=1, retain=retained).wait_for_publish(10)
        finally:
            client.loop_stop()
            client.disconnect()

    def clear_retained(self):
        client = mqtt.Client(client_id="console-test-cleaner", protocol=mqtt.MQTTv5)
        client.connect("127.0.0.1", self.rig.port)
        client.loop_start()
        for topic, _, retained in self.ATTACKS:
            if retained:
                client.publish(topic, b"", qos=1, retain=True).wait_for_publish(10)
        client.loop_stop()
        client.disconnect()

    def test_other_units_stay_drivable_and_stoppable(self):
        self.addCleanup(self.clear_retained)
        recorder = Recorder(self.rig.port, [f"status/{CAR}", f"status/{TANK}"])
        self.addCleanup(recorder.close)
        # A page open while the attack comes, and pages opened after it.
        self.open()
        wait_for(lambda: self.row_state(CAR) == "online" and self.row_state(TANK) == "online", 20, "both units online")
        self.attack()
        wait_for(lambda: sum("console: dropped a message on" in line for line in self.rig.bridge.output) >= 7,
                 10, "the bridge's warnings")
        said = "".join(self.rig.bridge.output)
        for words in ("nested 5001 deep", "nested 982 deep", "NaN is not a number", "estop is not bool",
                      "Infinity is not a number", "bytes, more than"):
            self.assertIn(words, said)
        self.assertIsNone(self.rig.bridge.poll(), "the bridge runs")

        hello = page_hello(self.rig)
        self.assertTrue(hello["broker"])
        self.assertEqual(sorted(hello["units"]), [CAR, TANK])
        self.open()
        wait_for(lambda: self.row_state(CAR) == "online" and self.row_state(TANK) == "online", 20,
                 "both units online in a new page")
        self.assertIsNone(self.row("AB0101NANNANNA"))
        self.drive_until_it_moves()
        # The fleet's STOP reaches both units.
        self.open()
        wait_for(lambda: self.row_state(CAR) == "online" and self.row_state(TANK) == "online", 20, "both units online")
        self.browser.find_element(By.ID, "estop").click()
        for unit in (CAR, TANK):
            wait_for(lambda: (recorder.payloads(f"status/{unit}") or [{}])[-1].get("estop"), 10, f"{unit} latched")

    def drive_until_it_moves(self, key=Keys.ARROW_UP):
        self.open(f"#unit/{CAR}")
        super().drive_until_it_moves(key)


class LinkHealthTest(BrowserCase):
    """Nothing shows green that is not known to be alive."""

    def test_a_frozen_unit_turns_amber(self):
        tank = self.rig.units[TANK]
        self.open()
        wait_for(lambda: self.row_state(CAR) == "online" and self.row_state(TANK) == "online", 20, "both units online")
        tank.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: tank.proc.poll() is None and tank.proc.send_signal(signal.SIGCONT))
        wait_for(lambda: self.row_state(TANK) == "stale", 10, "the frozen tank amber")
        self.assertRegex(self.row(TANK)["text"], r"no answer for \d+\.\d s")
        self.assertEqual(self.row_state(CAR), "online")
        self.browser.save_screenshot(os.path.join(SHOTS, "stale.png"))
        self.open(f"#unit/{TANK}")
        wait_for(lambda: self.unit_state() == "stale", 10, "the unit view amber")
        self.assertEqual(self.text("unit-state"), "not answering")
        self.assertIn("unanswered", self.text("unit-link"))
        tank.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: self.unit_state() == "online", 20, "the tank green once it answers")
        self.assertRegex(self.text("unit-link"), r"round trip \d+ / \d+ ms")

    def test_b_a_broker_stop_turns_every_unit_grey_and_a_stop_is_not_sent(self):
        self.open()
        wait_for(lambda: self.row_state(CAR) == "online" and self.row_state(TANK) == "online", 20, "both units online")
        stop(self.rig.broker)
        self.addCleanup(lambda: self.rig.broker.poll() is None or self.rig.start_broker())
        wait_for(lambda: self.row_state(CAR) == "unknown" and self.row_state(TANK) == "unknown", 20, "every unit grey")
        self.assertIn("broker not connected", self.row(CAR)["text"])
        self.assertEqual(self.text("broker"), "broker not connected")
        self.browser.find_element(By.ID, "estop").click()
        # The broker, ending, sent the units' wills: "offline", though they run. The stop goes to
        # every unit known all the same, and says it was not sent.
        wait_for(lambda: "not connected to the broker" in self.text("stop-note"), 10, "the stop said not sent")
        self.assertIn("STOP not sent to", self.text("stop-note"))
        self.rig.start_broker()
        wait_for(lambda: self.row_state(CAR) == "online" and self.row_state(TANK) == "online", 60,
                 "both units green once the broker is back")


class BatteryTest(BrowserCase):
    """The battery failsafe as the units judge it: the car low (12.0 V measured, low below 12.5 V),
    the tank critical (below 12.2 V) and so stopped by its battery."""
    UNIT_SETTINGS = {
        CAR: {"RCUNIT_BATTERY_LOW_V": "12.5", "RCUNIT_BATTERY_CRITICAL_V": "10", "RCUNIT_BATTERY_HOLD_S": "0"},
        TANK: {"RCUNIT_BATTERY_LOW_V": "12.6", "RCUNIT_BATTERY_CRITICAL_V": "12.2", "RCUNIT_BATTERY_HOLD_S": "0"},
    }

    def volts_class(self, unit):
        return self.browser.execute_script(
            "const r = document.getElementById('row-' + arguments[0]); return r && r.querySelector('.volts').className", unit)

    def test_low_limits_the_propulsion_and_critical_stops(self):
        self.open()
        wait_for(lambda: "low" in (self.volts_class(CAR) or ""), 20, "the car's battery marked low")
        wait_for(lambda: "critical" in (self.volts_class(TANK) or ""), 20, "the tank's battery marked critical")
        wait_for(lambda: TANK in self.text("fleet-stopped"), 10, "the tank in the fleet's stop banner")
        self.assertIn(f"{TANK} (battery)", self.text("fleet-stopped"))
        self.assertNotIn(CAR, self.text("fleet-stopped"))

        self.open(f"#unit/{CAR}")
        wait_for(lambda: "Battery LOW" in self.text("unit-battery"), 20, "the car's battery low")
        self.assertEqual(self.text("unit-battery"),
                         "Battery LOW: 12.00 V, propulsion limited (to 50 %, unless the unit's battery_low_limit says "
                         "otherwise) (low below 12.50 V, critical below 10.00 V).")
        self.drive_until_it_moves()
        self.browser.save_screenshot(os.path.join(SHOTS, "battery-low.png"))

        self.open(f"#unit/{TANK}")
        wait_for(lambda: "Battery CRITICAL" in self.text("unit-battery"), 20, "the tank's battery critical")
        self.assertIn("a re-arm needs more than 12.20 V", self.text("unit-battery"))
        self.assertRegex(self.text("unit-latch"), r"^STOPPED \(latch \d+\) by the battery \(critical\)")


class FleetTest(BrowserCase):
    """Fleet actions: a stop of the units selected or of all, and an update rolled out in waves."""

    def pick(self, unit):
        """A unit's box checked in the fleet table, which is drawn anew every second."""
        def click():
            try:
                self.browser.find_element(By.ID, "pick-" + unit).click()
                return True
            except StaleElementReferenceException:
                return False
        wait_for(click, 10, f"{unit}'s box clicked")
        wait_for(lambda: self.browser.execute_script("return picked.has(arguments[0])", unit), 10, f"{unit} selected")

    def stopped(self, unit):
        return self.browser.execute_script(
            "const r = document.getElementById('row-' + arguments[0]); return !!r && r.classList.contains('stopped');", unit)

    def test_a_stop_selected_then_all_with_a_confirmation(self):
        self.open()
        for unit in (CAR, TANK):
            wait_for(lambda: self.row_state(unit) == "online", 20, f"{unit} online")
        self.assertEqual(self.browser.find_element(By.ID, "stop-selected").get_attribute("disabled"), "true")
        self.pick(CAR)
        self.browser.find_element(By.ID, "stop-selected").click()
        wait_for(lambda: self.stopped(CAR), 20, "the car stopped")
        wait_for(lambda: "STOP applied by 1 of 1" in self.text("fleet-note"), 10, "the answer beside the button")
        self.assertFalse(self.stopped(TANK))
        # The row that says STOPPED does not widen the page sideways.
        self.assertLessEqual(*self.browser.execute_script(
            "return [document.getElementById('fleet').getBoundingClientRect().right, document.documentElement.clientWidth]"))
        self.assertLessEqual(self.browser.execute_script("return document.documentElement.scrollWidth"),
                             self.browser.execute_script("return document.documentElement.clientWidth"))
        self.browser.find_element(By.ID, "stop-all").click()
        alert = wait_for(lambda: self.browser.switch_to.alert, 10, "the confirmation")
        self.assertIn("Stop every unit (2)", alert.text)
        alert.accept()
        wait_for(lambda: self.stopped(TANK), 20, "the tank stopped")
        wait_for(lambda: "STOP applied by 2 of 2" in self.text("fleet-note"), 10, "both answers")
        self.assertTrue(self.stopped(CAR))

    def test_b_a_rollout_halts_at_a_refusal_in_wave_2_before_wave_3(self):
        import test_rollout  # the rollout tool's test: its stand-in unit and manifest
        first, never = "AB0101AAAAAAAA", "AB0101ZZNOTASK"
        stand_in = test_rollout.StandIn(self.rig.port, first, [test_rollout.APPLIED] + test_rollout.GOOD)
        self.addCleanup(stand_in.close)
        other = mqtt.Client(client_id="console-test-never", protocol=mqtt.MQTTv5)
        other.connect("127.0.0.1", self.rig.port)
        other.loop_start()
        other.publish(f"status/{never}", json.dumps({"status": "online", "id": never, "version": "1.0.0"}), qos=1,
                      retain=True).wait_for_publish(10)
        self.addCleanup(lambda: (other.publish(f"status/{never}", b"", qos=1, retain=True).wait_for_publish(10),
                                 other.loop_stop(), other.disconnect()))
        recorder = Recorder(self.rig.port, [f"app2dev/{u}/control/update" for u in (first, CAR, never, TANK)])
        self.addCleanup(recorder.close)

        # Not for an operator, and what the tool would refuse is refused before anything is sent.
        manifest = json.dumps(test_rollout.MANIFEST)
        cases = [  # (account, what is asked, status, words of the error)
            ("op", {"url": test_rollout.URL, "manifest": manifest, "waves": "1", "units": [CAR]}, 403,
             "not allowed for an operator"),
            ("boss", {"url": test_rollout.URL, "manifest": "{", "waves": "1", "units": [CAR]}, 400, "not JSON"),
            ("boss", {"url": test_rollout.URL, "manifest": manifest, "waves": "1,0", "units": [CAR]}, 400, "'0'"),
            ("boss", {"url": "ftp://x/y", "manifest": manifest, "waves": "1", "units": [CAR]}, 400, "https"),
            ("boss", {"url": test_rollout.URL, "manifest": manifest, "waves": "1", "units": ["short"]}, 400,
             "not a unit ID"),
        ]
        for account, asked, status, words in cases:
            with self.subTest(account=account, asked=asked):
                connection = http.client.HTTPConnection(self.rig.origin.split("//", 1)[1], timeout=10)
                try:
                    connection.request("POST", "/rollout", json.dumps(asked), dict(
                        self.rig.cookie(account), Origin=self.rig.origin, **{"Content-Type": "application/json"}))
                    r = connection.getresponse()
                    self.assertEqual(r.status, status)
                    self.assertIn(words, json.loads(r.read())["error"])
                finally:
                    connection.close()

        self.sign_in(self.browser, self.rig, "boss")
        self.addCleanup(self.sign_in, self.browser, self.rig, "op")
        self.open()
        for unit in (first, CAR, never):
            wait_for(lambda: self.row(unit), 20, f"{unit} in the fleet")
            self.pick(unit)
        self.browser.find_element(By.ID, "rollout-url").send_keys(test_rollout.URL)
        # Pasted, as an admin pastes the signer's output.
        self.browser.execute_script("document.getElementById('rollout-manifest').value = arguments[0]", manifest)
        waves = self.browser.find_element(By.ID, "rollout-waves")
        waves.clear()
        waves.send_keys("1,1,100%")
        self.browser.find_element(By.ID, "rollout-start").click()
        alert = wait_for(lambda: self.browser.switch_to.alert, 10, "the confirmation")
        self.assertIn("3 units in waves 1,1,100%", alert.text)
        alert.accept()
        try:
            wait_for(lambda: "halted: " + CAR in self.text("rollout-log"), 60, "the halt")
        except AssertionError:
            print(self.text("rollout-note"), self.text("rollout-log"), "".join(self.rig.bridge.output[-20:]))
            raise
        progress = lambda unit: self.browser.execute_script(  # one read: the table is drawn anew every second
            "return document.getElementById('rollout-' + arguments[0]).cells[2].textContent", unit)
        self.assertIn(f"good {test_rollout.VERSION}", progress(first))
        # A unit without update_public_key refuses with its code; the page says so, and wave 3 never goes.
        self.assertRegex(progress(CAR), r"FAILED 60 refused: ")
        self.assertEqual(progress(never), "not sent")
        self.assertIn("1 unit not sent the update", self.text("rollout-log"))
        self.browser.save_screenshot(os.path.join(SHOTS, "rollout.png"))
        sent = recorder.payloads(f"app2dev/{CAR}/control/update")
        self.assertEqual(len(sent), 1)
        self.assertTrue(sent[0]["head"]["driver"].startswith("boss/"))
        self.assertEqual(sent[0]["body"]["manifest"], test_rollout.MANIFEST)
        self.assertEqual(len(stand_in.requests), 1)
        self.assertEqual(recorder.payloads(f"app2dev/{never}/control/update"), [])
        self.assertEqual(recorder.payloads(f"app2dev/{TANK}/control/update"), [])
        # The audit holds each unit's update with its outcome, and the one never sent as such.
        rows = {r["unit"]: r for r in self.rig_audit(kind="command") if r["what"] == f"update to {test_rollout.VERSION}"}
        self.assertTrue(rows[first]["reply"].startswith("good"))
        self.assertTrue(rows[CAR]["reply"].startswith("FAILED 60"))
        wait_for(lambda: {r["unit"]: r for r in self.rig_audit(kind="command")}[never]["reply"], 10, "the last outcome")
        self.assertTrue(self.rig_audit(unit=never, kind="command")[0]["reply"].startswith("not sent: halted"))


class HistoryTest(BrowserCase):
    """The telemetry kept in the store, plotted over the last hour or day, and the fleet's units online."""
    UNITS = (CAR,)

    def history(self, query):
        connection = http.client.HTTPConnection(self.rig.origin.split("//", 1)[1], timeout=10)
        try:
            connection.request("GET", "/history?" + query, headers=self.rig.cookie())
            r = connection.getresponse()
            return r.status, r.read()
        finally:
            connection.close()

    def test_kept_and_plotted_with_time_axes(self):
        points = wait_for(lambda: json.loads(self.history(f"unit={CAR}&span=hour")[1])["points"], 20, "the car's history")
        at, v, i, t, rtt = points[-1]
        self.assertEqual((v, i, t), (12.0, 0.5, 45.2))
        for query in ("unit=short&span=hour", f"unit={CAR}&span=week"):
            with self.subTest(query=query):
                self.assertEqual(self.history(query)[0], 400)
        fleet = wait_for(lambda: json.loads(self.history("span=day")[1])["points"], 20, "the fleet's history")
        self.assertEqual(fleet[-1][4], 1)

        self.open(f"#unit/{CAR}")
        Select(self.browser.find_element(By.ID, "plot-span")).select_by_value("hour")
        canvas = lambda: self.browser.execute_script(
            "const c = document.getElementById('plot-t'); return [Number(c.dataset.points), c.dataset.axis]")
        wait_for(lambda: canvas()[0] > 0, 20, "the hour's plot")
        # An hour's axis: a label every 10 minutes, in the local time.
        self.assertRegex(canvas()[1], r"^(\d\d:\d0 ?){5,6}$")
        Select(self.browser.find_element(By.ID, "plot-span")).select_by_value("day")
        wait_for(lambda: re.fullmatch(r"(\d\d:00 ?){7,8}", canvas()[1]) and canvas()[0] > 0, 20, "the day's plot")
        self.browser.save_screenshot(os.path.join(SHOTS, "history.png"))
        self.open()
        wait_for(lambda: self.browser.execute_script(
            "return Number(document.getElementById('plot-fleet').dataset.points)") > 0, 20, "the fleet's chart")


class LayoutTest(BrowserCase):
    """The page on a laptop's screen and on a phone, by touch."""
    UNITS = (CAR,)

    def fits_sideways(self):
        return self.browser.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth")

    def test_a_a_rename_error_keeps_the_plots_beside_the_controls(self):
        self.sign_in(self.browser, self.rig, "boss")
        self.addCleanup(self.sign_in, self.browser, self.rig, "op")
        self.open(f"#unit/{CAR}")
        self.browser.find_element(By.ID, "new-id").send_keys("short")
        self.browser.find_element(By.ID, "rename-button").click()
        wait_for(lambda: "must be 14 characters" in self.text("rename-error"), 10, "the rename error")
        where = self.browser.execute_script(
            "const p = document.getElementById('plot-v').getBoundingClientRect(),"
            " c = document.querySelector('.controls').getBoundingClientRect();"
            "return {top: p.top, left: p.left, controls: c.right, fold: innerHeight}")
        self.assertLess(where["top"], where["fold"])
        self.assertGreaterEqual(where["left"], where["controls"])
        self.assertTrue(self.fits_sideways())

    def test_b_on_a_phone_nothing_overflows_and_the_pad_drives_by_touch(self):
        self.browser.set_window_size(390, 844)
        self.addCleanup(self.browser.set_window_size, 1400, 1000)
        self.open(f"#unit/{CAR}")
        wait_for(lambda: "from this computer's" in self.text("unit-clock"), 20, "the time handshake")
        self.assertTrue(self.fits_sideways())
        up = self.browser.find_element(By.CSS_SELECTOR, "#pad [data-dir=up]")
        self.assertGreaterEqual(min(up.size["width"], up.size["height"]), 48)  # a thumb's width, in CSS pixels
        wait_for(lambda: self.throttle() == REST, 20, "the car at rest")
        # A thumb held on the pad for 2 s, then lifted, in one gesture.
        before = len(self.rig.units[CAR].trace.pwm(21))
        touch = ActionBuilder(self.browser, mouse=PointerInput(interaction.POINTER_TOUCH, "finger"))
        touch.pointer_action.move_to(up).pointer_down().pause(2).pointer_up()
        touch.perform()
        wait_for(lambda: [v for v in self.rig.units[CAR].trace.pwm(21)[before:] if v != REST], 10,
                 "the throttle moved by touch")
        wait_for(lambda: self.throttle() == REST, 10, "the car at rest again")
        self.browser.save_screenshot(os.path.join(SHOTS, "phone.png"))
        self.open()
        wait_for(lambda: self.row_state(CAR) == "online", 20, "the car in the fleet")
        self.assertTrue(self.fits_sideways())


class PageTest(BrowserCase):
    """The page in headless Chromium: the fleet, driving, the stop and an offline unit."""

    def test_0_a_reload_keeps_the_tabs_driver_and_another_tab_gets_its_own(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}"])
        self.addCleanup(recorder.close)
        self.open(f"#unit/{CAR}")
        name = self.driver_name()
        self.drive_until_it_moves()
        self.browser.refresh()
        wait_for(lambda: not self.browser.find_element(By.ID, "banner").is_displayed(), 20, "the page to connect")
        self.assertEqual(self.driver_name(), name)
        # The unit keeps the last seq per name: after the reload the page's go on rising, or the
        # unit would drop its commands as repeats and the car would not move.
        self.drive_until_it_moves()
        seqs = [p["head"]["seq"] for p in recorder.payloads(f"app2dev/{CAR}") if p["head"].get("driver") == name]
        self.assertEqual(seqs, sorted(set(seqs)))

        first = self.browser.current_window_handle
        names = {name}
        # A new tab starts with storage of its own; one opened from the page with a copy of its
        # storage, driver and all, and must take another name all the same.
        for how in ("new tab", "opened by the page"):
            with self.subTest(how=how):
                before = set(self.browser.window_handles)
                if how == "new tab":
                    self.browser.switch_to.new_window("tab")
                    self.browser.get(self.rig.url + f"#unit/{CAR}")
                else:
                    self.browser.execute_script("window.open(arguments[0])", self.rig.url + f"#unit/{CAR}")
                    self.browser.switch_to.window(wait_for(lambda: (set(self.browser.window_handles) - before or {None}).pop(),
                                                           10, "the opened tab"))
                try:
                    wait_for(lambda: not self.browser.find_element(By.ID, "banner").is_displayed(), 20, "the tab to connect")
                    copied = self.browser.execute_script("return sessionStorage.getItem('rcunit-console-seq')")
                    self.assertEqual(copied is not None, how != "new tab")
                    other = wait_for(lambda: self.driver_name() not in names and self.driver_name(), 10, "a name of its own")
                    names.add(other)
                finally:
                    self.browser.close()
                    self.browser.switch_to.window(first)
                self.assertEqual(self.driver_name(), name)

    def test_1_fleet_lists_running_units_with_reports(self):
        self.open()
        for unit in (CAR, TANK):
            wait_for(lambda: self.row_state(unit) == "online", 20, f"{unit} online")
            wait_for(lambda: self.row(unit)["volts"] != "", 20, f"{unit}'s report")
        car = self.row(CAR)["text"]
        self.assertIn("car 0101", car)
        self.assertIn("1.0.0-test", car)
        self.assertIn("45.20", car)
        self.assertIn("tank 0201", self.row(TANK)["text"])
        for unit in (CAR, TANK):
            wait_for(lambda: "unanswered" in self.row(unit)["text"], 10, f"{unit}'s link health")
        self.assertRegex(self.row(CAR)["text"], r"heard \d+\.\d s ago · \d+ unanswered")
        wait_for(lambda: self.browser.execute_script("return document.querySelectorAll('#log tbody tr').length"), 10,
                 "the log")
        self.browser.save_screenshot(os.path.join(SHOTS, "fleet.png"))

    def test_2_holding_a_key_drives_and_releasing_rests(self):
        self.open(f"#unit/{CAR}")
        wait_for(lambda: self.throttle() == REST, 20, "the car at rest")
        ActionChains(self.browser).key_down(Keys.ARROW_UP).perform()
        try:
            wait_for(lambda: self.throttle() not in (None, REST), 10, "the throttle to move")
            self.assertIn("up (mode 1", self.text("sending"))
        finally:
            ActionChains(self.browser).key_up(Keys.ARROW_UP).perform()
        wait_for(lambda: self.throttle() == REST, 10, "the watchdog to rest the car")
        self.assertIn("You hold the unit", wait_for(lambda: "hold" in self.text("unit-hold") and self.text("unit-hold")))

    def steering(self):
        return self.rig.units[CAR].trace.last(2)

    def drives(self, recorder):
        return [(p["body"]["pwm_ctrl"]["mode"], p["body"]["pwm_ctrl"]["val"]) for p in self.ours(recorder)
                if p["head"].get("message_type") == 3]

    def test_2c_throttle_and_steering_together_and_each_ended_on_release(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}"])
        self.addCleanup(recorder.close)
        self.open(f"#unit/{CAR}")
        wait_for(lambda: self.throttle() == REST and self.steering() in (None, STRAIGHT), 20, "the car at rest")
        self.assertEqual([self.browser.find_element(By.ID, i).get_attribute(a) for i in ("amount", "steer-amount")
                          for a in ("min", "max")], ["50", "200", "45", "120"])
        ActionChains(self.browser).key_down(Keys.ARROW_UP).key_down(Keys.ARROW_LEFT).perform()
        try:
            wait_for(lambda: self.throttle() not in (None, REST) and self.steering() not in (None, STRAIGHT), 10,
                     "the car driving and turning")
            self.assertIn("up (mode 1, 125) + left (mode 3, 83)", self.text("sending"))
            ActionChains(self.browser).key_up(Keys.ARROW_LEFT).perform()
            # Straight again while the throttle is still held: the page sent the steering's neutral
            # (the watchdog could not: the throttle's commands keep coming).
            wait_for(lambda: self.steering() == STRAIGHT, 10, "the steering re-centred")
            self.assertNotEqual(self.throttle(), REST)
            self.assertIn((3, 0), self.drives(recorder))
        finally:
            ActionChains(self.browser).key_up(Keys.ARROW_UP).key_up(Keys.ARROW_LEFT).perform()
        wait_for(lambda: self.drives(recorder)[-1:] == [(1, 0)], 10, "the throttle's neutral sent on release")
        wait_for(lambda: self.throttle() == REST, 10, "the car at rest")
        sent = self.drives(recorder)
        self.assertEqual(sent.count((1, 0)), 1, "one neutral, not repeated")
        self.assertEqual(sent.count((3, 0)), 1, "one neutral, not repeated")

    def test_2d_a_gamepad_drives_only_while_its_dead_man_is_held(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}", f"app2dev/{CAR}/control/time"])
        self.addCleanup(recorder.close)
        self.open(f"#unit/{CAR}")
        wait_for(lambda: "epoch " in self.text("unit-clock"), 10, "a handshake")
        # No input device here: navigator.getGamepads answers with a pad of the test's.
        self.browser.execute_script("""
            window.testPad = {connected: true, axes: [0, -1, 0, 0], buttons: Array.from({length: 17}, () => ({pressed: false}))};
            Object.defineProperty(navigator, "getGamepads", {value: () => [window.testPad], configurable: true});
            window.dispatchEvent(new Event("gamepadconnected"));""")
        wait_for(lambda: "hold a shoulder button" in self.text("gamepad"), 10, "the pad seen")
        before = len(self.ours(recorder))
        self.two_probes(recorder)  # the stick forward all the while
        self.assertEqual(len(self.ours(recorder)), before, "nothing sent without the dead-man")
        self.assertEqual(self.throttle(), REST)
        self.browser.execute_script("window.testPad.buttons[4].pressed = true")
        wait_for(lambda: self.throttle() not in (None, REST), 10, "the car driving by the pad")
        self.assertIn("dead-man held", self.text("gamepad"))
        self.browser.execute_script("window.testPad.buttons[4].pressed = false")
        wait_for(lambda: self.drives(recorder)[-1:] == [(1, 0)], 10, "the neutral on letting go of the dead-man")
        wait_for(lambda: self.throttle() == REST, 10, "the car at rest")
        self.assertEqual(self.text("sending"), "nothing")

    def test_2b_the_first_drive_command_after_a_load_is_stamped_on_the_units_clock(self):
        self.browser.get("about:blank")  # the page before sends nothing more
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}", f"app2dev/{CAR}/control/time", f"reply/{CAR}/#"])
        self.addCleanup(recorder.close)
        self.open(f"#unit/{CAR}")
        self.drive_until_it_moves()
        sent = recorder.sequence()
        time_at = next(i for i, (t, _) in enumerate(sent) if t.endswith("/control/time"))
        drive_at = next(i for i, (t, p) in enumerate(sent) if t == f"app2dev/{CAR}" and p["head"].get("message_type") == 3)
        self.assertLess(time_at, drive_at, "the handshake before the first drive command")
        epoch = next(p["epoch"] for t, p in sent if t.startswith(f"reply/{CAR}/") and "epoch" in p)
        head = sent[drive_at][1]["head"]
        self.assertEqual(head.get("epoch"), epoch)
        self.assertEqual(head["driver"], self.driver_name())
        self.assertIn(f"epoch {epoch}", self.text("unit-clock"))
        self.assertEqual(self.text("rejects").splitlines()[1:], [], "nothing refused")

    def test_3_hiding_the_page_stops_the_commands(self):
        self.open(f"#unit/{CAR}")
        first = self.browser.current_window_handle
        ActionChains(self.browser).key_down("w").perform()
        try:
            wait_for(lambda: self.throttle() not in (None, REST), 10, "the throttle to move")
            self.browser.switch_to.new_window("tab")
            wait_for(lambda: self.throttle() == REST, 10, "the car at rest while the page is hidden")
            self.browser.close()
            self.browser.switch_to.window(first)
            # Back in view with the key still down: the page dropped it and sends nothing.
            wait_for(lambda: self.text("sending") == "nothing", 10, "the page to show it sends nothing")
            self.assertEqual(self.throttle(), REST)
        finally:
            ActionChains(self.browser).key_up("w").perform()

    def test_4_stop_latches_and_rearm_of_its_latch_drives_again(self):
        recorder = Recorder(self.rig.port, [f"status/{CAR}", f"app2dev/{CAR}/control/rearm", f"app2dev/{CAR}",
                                            f"app2dev/{CAR}/control/time"])
        self.addCleanup(recorder.close)
        other = self.broker_client("console-test-other-stop")

        def latch():
            status = (recorder.payloads(f"status/{CAR}") or [{}])[-1]
            return status.get("estop") and status.get("latch")

        self.open(f"#unit/{CAR}")
        self.browser.find_element(By.ID, "estop").click()
        wait_for(lambda: "STOPPED" in self.text("unit-state"), 10, "the unit to report its stop")
        first = wait_for(latch, 10, "the latch in the status")
        self.assertIn(f"latch {first}", self.text("unit-latch"))
        self.assertEqual(self.throttle(), REST)
        since_stop = len(self.rig.units[CAR].trace.pwm(21))
        # The page sends nothing while the unit is stopped (the unit would refuse it, code 40).
        self.assert_sends_nothing(recorder, Keys.ARROW_UP, "the unit is stopped")
        self.assertEqual(set(self.rig.units[CAR].trace.pwm(21)[since_stop:]) - {REST}, set())
        self.assertEqual(self.browser.find_element(By.ID, "pin-switch").get_attribute("disabled"), "true")

        # While the operator confirms, someone else re-arms and stops the unit again: the page's
        # re-arm names the latch the operator saw, and the unit refuses it.
        wait_for(lambda: "No driver holds" in self.text("unit-hold"), 15, "the hold to end")
        self.browser.find_element(By.ID, "rearm").click()
        other.publish(f"app2dev/{CAR}/control/rearm", json.dumps({"body": {"latch": first}}))
        wait_for(lambda: not latch(), 10, "the other re-arm")
        other.publish(f"app2dev/{CAR}/control/estop", json.dumps({"body": {"reason": "stopped again"}}))
        second = wait_for(latch, 10, "the second latch")
        self.assertNotEqual(second, first)
        self.browser.switch_to.alert.accept()
        wait_for(lambda: "(47)" in self.text("rejects"), 10, "the re-arm of the old latch refused")
        self.assertIn("stopped again since you looked", self.text("rejects"))
        self.assertIn("STOPPED", self.text("unit-state"))

        wait_for(lambda: f"latch {second}" in self.text("unit-latch"), 10, "the page to show the second latch")
        self.browser.find_element(By.ID, "rearm").click()
        self.browser.switch_to.alert.accept()
        wait_for(lambda: "STOPPED" not in self.text("unit-state"), 10, "the re-arm")
        self.assertEqual([p.get("body") for p in recorder.payloads(f"app2dev/{CAR}/control/rearm")],
                         [{"latch": first}, {"latch": first}, {"latch": second}])
        self.drive_until_it_moves()
        self.browser.save_screenshot(os.path.join(SHOTS, "unit.png"))

    def ours(self, recorder):
        """The commands this page sent to the car, as the broker passed them on."""
        name = self.driver_name()
        return [p for p in recorder.payloads(f"app2dev/{CAR}") if p["head"].get("driver") == name]

    def two_probes(self, recorder):
        """Waits while the bridge probes the car twice: long enough for a page sending every 100 ms
        to have sent something."""
        probes = lambda: len([p for p in recorder.payloads(f"app2dev/{CAR}/control/time") if "head" not in p])
        seen = probes()
        wait_for(lambda: probes() >= seen + 2, 10, "two probes")

    def assert_sends_nothing(self, recorder, key, words):
        """Holds a key over two probes: the page says why it sends nothing, and no drive or pin
        command of its own reaches the broker meanwhile."""
        before = len(self.ours(recorder))
        ActionChains(self.browser).key_down(key).perform()
        try:
            wait_for(lambda: words in self.text("sending"), 10, "the page to say why it sends nothing")
            self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, "#pad button").get_attribute("disabled"), "true")
            self.two_probes(recorder)
        finally:
            ActionChains(self.browser).key_up(key).perform()
        self.assertEqual(len(self.ours(recorder)), before)

    def test_4c_a_latch_by_another_console_shows_who_and_why_and_the_page_stops_sending(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}", f"app2dev/{CAR}/control/time"])
        self.addCleanup(recorder.close)
        other = self.broker_client("console-test-other-latch")
        self.open(f"#unit/{CAR}")
        wait_for(lambda: self.throttle() == REST, 20, "the car at rest")
        ActionChains(self.browser).key_down(Keys.ARROW_UP).perform()
        try:
            wait_for(lambda: self.throttle() not in (None, REST), 10, "the throttle to move")
            other.publish(f"app2dev/{CAR}/control/estop", json.dumps(
                {"head": {"driver": "other-operator"}, "body": {"reason": "pit crew on the track"}}))
            wait_for(lambda: self.browser.find_element(By.ID, "unit-latch").is_displayed(), 10, "the banner")
            wait_for(lambda: "the unit is stopped" in self.text("sending"), 10, "the page to stop sending")
        finally:
            ActionChains(self.browser).key_up(Keys.ARROW_UP).perform()
        banner = self.text("unit-latch")
        self.assertRegex(banner, r"^STOPPED \(latch \d+\) by an emergency stop message from other-operator: "
                                 r"pit crew on the track\.$")
        self.browser.save_screenshot(os.path.join(SHOTS, "stopped.png"))
        self.assert_sends_nothing(recorder, Keys.ARROW_LEFT, "the unit is stopped")
        wait_for(lambda: "No driver holds" in self.text("unit-hold"), 15, "the hold to end")
        self.browser.execute_script("window.scrollTo(0, 0)")
        self.browser.find_element(By.ID, "rearm").click()
        self.browser.switch_to.alert.accept()
        wait_for(lambda: not self.browser.find_element(By.ID, "unit-latch").is_displayed(), 10, "the re-arm")
        self.drive_until_it_moves()

    def test_4d_the_same_refusal_again_is_one_line_with_a_count(self):
        self.open(f"#unit/{CAR}")
        wait_for(lambda: "epoch " in self.text("unit-clock"), 10, "a handshake")
        field = self.browser.find_element(By.ID, "pin")
        field.clear()
        field.send_keys("40")  # no output of the car's: ignored, code 3
        for n in range(1, 4):
            self.browser.find_element(By.ID, "pin-switch").click()
            self.browser.switch_to.alert.accept()
            wait_for(lambda: self.browser.execute_script(
                "const r = document.querySelector('#rejects tbody tr'); return r && r.dataset.count") == str(n),
                10, f"refusal {n} counted")
        rows = self.text("rejects").splitlines()[1:]
        self.assertEqual(len(rows), 1, rows)
        self.assertIn("pin 40 1 ×3", rows[0])
        self.assertIn("ignored (3)", rows[0])

    def test_4b_rename_form_checks_the_id(self):
        # Renaming is an admin's: an operator's page does not offer it.
        self.open(f"#unit/{CAR}")
        wait_for(lambda: self.text("role") == "operator", 10, "the role shown")
        self.assertEqual(self.browser.find_element(By.ID, "rename-button").get_attribute("disabled"), "true")
        self.sign_in(self.browser, self.rig, "boss")
        self.addCleanup(self.sign_in, self.browser, self.rig, "op")
        self.open(f"#unit/{CAR}")
        wait_for(lambda: self.text("role") == "admin", 10, "the admin's page")
        for bad, words in [("SHORT", "14 characters"), ("AB0101 DEFGHIJ", "printable"), ("AB0101/DEFGHIJ", "topic")]:
            with self.subTest(bad=bad):
                field = self.browser.find_element(By.ID, "new-id")
                field.clear()
                field.send_keys(bad)
                self.browser.find_element(By.CSS_SELECTOR, "#rename-form button").click()
                self.assertIn(words, self.text("rename-error"))

    def test_5_another_drivers_hold_is_shown_and_the_page_sends_nothing(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}", f"app2dev/{CAR}/control/time"])
        self.addCleanup(recorder.close)
        self.open(f"#unit/{CAR}")
        other = self.broker_client("console-test-other")
        stop_other = threading.Event()
        self.addCleanup(stop_other.set)

        def drive_as_other():  # holds the unit while it keeps sending, as another console would
            seq = 0
            while not stop_other.is_set():
                seq += 1
                other.publish(f"app2dev/{CAR}", json.dumps({
                    "head": {"message_type": 3, "ts": int(time.time() * 1000), "seq": seq, "driver": "other-operator"},
                    "body": {"pwm_ctrl": {"mode": 1, "type": 1, "val": 0}, "pin_setctrl": {}}}))
                stop_other.wait(0.2)

        threading.Thread(target=drive_as_other, daemon=True).start()
        wait_for(lambda: "Held by another operator: other-operator" in self.text("unit-hold"), 10, "the hold shown")
        # The page sends nothing while another holds the unit (the unit would refuse it, code 42).
        self.assert_sends_nothing(recorder, Keys.ARROW_LEFT, "the unit is held by other-operator")
        stop_other.set()
        wait_for(lambda: "No driver holds" in self.text("unit-hold"), 15, "the hold to end")

    def test_5b_a_restarted_unit_is_handshaken_again_and_driven(self):
        self.open(f"#unit/{CAR}")
        before = wait_for(lambda: "epoch " in self.text("unit-clock") and self.text("unit-clock"), 10, "a handshake")
        epoch = before.split("epoch ", 1)[1][:16]
        car = self.rig.units[CAR]
        connections = car.log().count("Connected to broker")
        car.restart()
        wait_for(lambda: car.log().count("Connected to broker") > connections, 30, "the car to connect again")
        # The page's first command carries the old epoch: refused, and the page handshakes again.
        self.drive_until_it_moves()
        self.assertIn("(28)", self.text("rejects"))
        self.assertIn("epoch ", self.text("unit-clock"))
        self.assertNotIn(f"epoch {epoch}", self.text("unit-clock"))

    def running_again(self, car):
        """Starts a unit that a test stopped and that did not start again."""
        if car.proc.poll() is not None:
            connections = car.log().count("Connected to broker")
            car.restart()
            wait_for(lambda: car.log().count("Connected to broker") > connections, 30, "the car to connect again")

    def test_5c_drive_commands_wait_for_the_handshake(self):
        car = self.rig.units[CAR]
        stop(car.proc)
        self.addCleanup(self.running_again, car)
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}", f"reply/{CAR}/#"])
        self.addCleanup(recorder.close)
        connections = car.log().count("Connected to broker")
        self.open(f"#unit/{CAR}")
        ActionChains(self.browser).key_down(Keys.ARROW_UP).perform()
        try:
            wait_for(lambda: "waits for the time handshake" in self.text("sending"), 10, "the page to wait")
            car.restart()
            wait_for(lambda: car.log().count("Connected to broker") > connections, 30, "the car to connect again")
            wait_for(lambda: self.throttle() not in (None, REST), 20, "the held key to drive once the clock is known")
        finally:
            ActionChains(self.browser).key_up(Keys.ARROW_UP).perform()
        wait_for(lambda: self.throttle() == REST, 10, "the watchdog to rest the car")
        sent = recorder.sequence()
        answered = next(i for i, (t, p) in enumerate(sent) if t.startswith(f"reply/{CAR}/") and "epoch" in p)
        drives = [(i, p["head"]) for i, (t, p) in enumerate(sent) if t == f"app2dev/{CAR}"]
        self.assertTrue(drives)
        self.assertEqual([(i > answered, head.get("epoch")) for i, head in drives],
                         [(True, sent[answered][1]["epoch"])] * len(drives))

    def test_5d_a_handshake_not_answered_in_time_is_made_again(self):
        car = self.rig.units[CAR]
        car.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: car.proc.poll() is None and car.proc.send_signal(signal.SIGCONT))
        self.open(f"#unit/{CAR}")
        wait_for(lambda: "no reply within 2 s; trying again" in self.text("unit-clock"), 10, "the handshake given up")
        self.assertNotIn("epoch", self.text("unit-clock"))
        # The unit answers what waited for it late, and the page's next handshake in time.
        car.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: "epoch " in self.text("unit-clock") and "last handshake" not in self.text("unit-clock"),
                 20, "a handshake answered in time")
        self.drive_until_it_moves()

    def log_rows(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#log tbody tr')].map(r => [...r.cells].map(c => c.textContent))")

    def test_5e_the_log_shows_the_commands_with_their_replies_and_the_changes(self):
        self.open(f"#unit/{CAR}")
        name = self.driver_name()
        self.assertEqual(self.browser.find_element(By.ID, "log-unit").get_attribute("value"), CAR)
        self.browser.find_element(By.ID, "estop").click()
        wait_for(lambda: self.browser.find_element(By.ID, "unit-latch").is_displayed(), 10, "the stop")
        # columns: time, kind, unit, who, what, detail, reply
        wait_for(lambda: any(r[1:5] == ["command", CAR, name, "estop"] and r[6] == "applied (0)"
                             for r in self.log_rows()), 10, "the stop and its reply in the log")
        wait_for(lambda: any(r[1] == "event" and r[4] == "stopped" and r[3] == name for r in self.log_rows()), 10,
                 "the latch in the log")
        self.assertEqual({r[2] for r in self.log_rows()}, {CAR})
        kind = self.browser.find_element(By.ID, "log-kind")
        kind.find_element(By.CSS_SELECTOR, "option[value=event]").click()
        self.browser.find_element(By.ID, "log-show").click()
        wait_for(lambda: self.log_rows() and {r[1] for r in self.log_rows()} == {"event"}, 10, "the events only")
        csv_url = self.browser.find_element(By.ID, "log-csv").get_attribute("href")

        async def get():
            async with aiohttp.ClientSession() as session:
                async with session.get(csv_url, headers=self.rig.cookie()) as r:
                    return await r.text()
        rows = list(csv.reader(io.StringIO(asyncio.run(get()))))
        self.assertEqual(rows[0][1:], ["kind", "unit", "who", "what", "detail", "reply", "bridge"])
        self.assertIn("stopped", [r[4] for r in rows[1:]])
        self.assertEqual({r[1] for r in rows[1:]}, {"event"})
        wait_for(lambda: "No driver holds" in self.text("unit-hold"), 15, "the hold to end")
        self.browser.execute_script("window.scrollTo(0, 0)")
        self.browser.find_element(By.ID, "rearm").click()
        self.browser.switch_to.alert.accept()
        wait_for(lambda: not self.browser.find_element(By.ID, "unit-latch").is_displayed(), 10, "the re-arm")

    def test_5f_a_viewer_sees_and_sends_nothing_but_the_stop(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}", f"app2dev/{CAR}/control/time"])
        self.addCleanup(recorder.close)
        self.sign_in(self.browser, self.rig, "eye")
        self.addCleanup(self.sign_in, self.browser, self.rig, "op")
        self.open(f"#unit/{CAR}")
        wait_for(lambda: self.text("role") == "viewer", 10, "the viewer's page")
        self.assertTrue(self.driver_name().startswith("eye/"))
        self.assert_sends_nothing(recorder, Keys.ARROW_UP, "a viewer may not drive")
        for button in ("release", "camera", "reboot", "rename-button", "pin-switch"):
            with self.subTest(button=button):
                self.assertEqual(self.browser.find_element(By.ID, button).get_attribute("disabled"), "true")
        self.assertIsNone(self.browser.find_element(By.ID, "estop").get_attribute("disabled"))

    def test_5g_the_diagnostics_panel_shows_the_answer_sets_rates_and_log_and_tails_the_log(self):
        recorder = Recorder(self.rig.port, [f"app2dev/{CAR}/control/diag", f"app2dev/{CAR}/control/rates",
                                            f"app2dev/{CAR}/control/log"])
        self.addCleanup(recorder.close)
        self.open(f"#unit/{CAR}")
        self.driver_name()
        wait_for(lambda: "from this computer's" in self.text("unit-clock"), 20, "the time handshake")
        self.browser.find_element(By.ID, "diag-open").click()
        wait_for(lambda: self.browser.find_elements(By.ID, "diag-settings"), 20, "the diagnostics answer")
        for part in rcconsole_diag_parts():
            with self.subTest(part=part):
                self.assertTrue(self.browser.find_element(By.ID, "diag-" + part).is_displayed())
        self.assertIn(CAR, self.text("diag-identity"))
        self.assertIn("control_topic app2dev/<ID>/control", self.text("diag-settings"))
        # Downloaded as one JSON file: the answer as the unit gave it.
        self.browser.find_element(By.ID, "diag-download").click()
        path = wait_for(lambda: [os.path.join(self.downloads, f) for f in os.listdir(self.downloads)
                                 if f.startswith(CAR + "-diagnostics") and f.endswith(".json")]
                        if os.path.isdir(self.downloads) else None, 20, "the downloaded answer")[0]
        with open(path) as f:
            answer = json.load(f)
        self.assertEqual((answer["result"], answer["identity"]["id"]), ("applied", CAR))
        self.assertTrue(set(rcconsole_diag_parts()) <= set(answer))

        # The report's period, set from the page: the unit says so beside the button and in its status.
        period = self.browser.find_element(By.ID, "rates-period")
        period.clear()
        period.send_keys("2")
        self.browser.find_element(By.ID, "rates-set").click()
        wait_for(lambda: "applied (72)" in self.text("rates-note"), 20, "the rates applied")
        self.assertIn("report every 2 s", self.text("rates-note"))
        self.browser.find_element(By.ID, "rates-reset").click()
        wait_for(lambda: "applied (74)" in self.text("rates-note"), 20, "the rates reset")
        # A period the unit refuses: its code and reason beside the button.
        period.clear()
        period.send_keys("0")
        self.browser.execute_script("document.getElementById('rates-period').removeAttribute('min')")
        self.browser.find_element(By.ID, "rates-set").click()
        wait_for(lambda: "dropped (71)" in self.text("rates-note"), 20, "the period refused")

        # The log level, set from the page; the tail, asked again while the panel is open, shows
        # the unit's own line about it.
        Select(self.browser.find_element(By.ID, "log-level")).select_by_visible_text("debug")
        self.browser.find_element(By.ID, "log-level-set").click()
        wait_for(lambda: "applied (75)" in self.text("log-level-note"), 20, "the log level applied")
        wait_for(lambda: "Log level debug for 300 s by a request" in self.text("diag-tail"), 20, "the line in the tail")
        self.browser.find_element(By.ID, "log-level-reset").click()
        wait_for(lambda: "applied (76)" in self.text("log-level-note"), 20, "the log level reset")
        wait_for(lambda: "Log level back to zlog.conf's by a request" in self.text("diag-tail"), 20, "the reset in the tail")
        self.browser.save_screenshot(os.path.join(SHOTS, "diagnostics.png"))

        # Closed, the panel asks nothing more.
        self.browser.find_element(By.ID, "diag-open").click()
        tails = lambda: [p for p in recorder.payloads(f"app2dev/{CAR}/control/diag") if p.get("body", {}).get("parts") == ["log"]]
        self.assertGreaterEqual(len(tails()), 2)
        # Every request went out stamped as this page's driver, and the audit holds each with its reply.
        for topic in ("diag", "rates", "log"):
            with self.subTest(topic=topic):
                sent = recorder.payloads(f"app2dev/{CAR}/control/{topic}")
                self.assertTrue(sent)
                self.assertTrue(all(p["head"]["driver"] == self.driver_name() for p in sent))
        rows = wait_for(lambda: [r for r in self.rig_audit(unit=CAR, kind="command") if r["what"] in ("diag", "rates", "log")
                                 and r["reply"]], 10, "the requests in the audit")
        self.assertTrue({"diag", "rates", "log"} <= {r["what"] for r in rows})
        self.assertIn("applied (75)", [r["reply"][:12] for r in rows if r["what"] == "log"])

    def test_6_killed_unit_is_marked_offline(self):
        self.open()
        wait_for(lambda: self.row_state(TANK) == "online", 20, "the tank online")
        tank = self.rig.units[TANK]
        tank.proc.send_signal(signal.SIGKILL)
        tank.proc.wait()
        wait_for(lambda: self.row_state(TANK) == "offline", 20, "the tank marked offline")
        self.assertIn("offline (lost)", self.row(TANK)["text"])
        self.assertEqual(self.row_state(CAR), "online")

    def test_7_lost_bridge_stops_the_page_and_its_restart_finds_it_signed_in(self):
        self.open(f"#unit/{CAR}")
        name = self.driver_name()
        ActionChains(self.browser).key_down(Keys.ARROW_DOWN).perform()
        try:
            wait_for(lambda: self.throttle() not in (None, REST), 10, "the throttle to move")
            stop(self.rig.bridge)
            wait_for(lambda: self.browser.find_element(By.ID, "banner").is_displayed(), 10, "the banner")
            self.assertIn("Not connected", self.text("banner"))
            self.assertEqual(self.unit_state(), "unknown")
            self.assertIn("bridge not connected", self.text("unit-link"))
            self.assertEqual(self.text("sending"), "nothing")
            wait_for(lambda: self.throttle() == REST, 10, "the watchdog to rest the car")
        finally:
            ActionChains(self.browser).key_up(Keys.ARROW_DOWN).perform()
        # The session outlives the bridge: the page connects again on its own, as the same driver.
        self.rig.bridge, _ = self.rig.start_bridge(listen_port=self.rig.listen_port)
        wait_for(lambda: not self.browser.find_element(By.ID, "banner").is_displayed(), 30, "the page connected again")
        self.assertEqual(self.driver_name(), name)
        self.assertTrue(self.browser.current_url.endswith(f"#unit/{CAR}"))
        wait_for(lambda: self.text("broker") == "broker connected", 20, "the new bridge on the broker")
        self.drive_until_it_moves()


if __name__ == "__main__":
    unittest.main(verbosity=2)
