#!/usr/bin/python3
"""The console's store: the same cases on a real SQLite file and on a real PostgreSQL, a file of
an earlier version brought up to date, bridges opening an empty database together, a connection
cut under the writer, and two bridges on one broker writing one shared audit, with the server
stopped and started again under them.

PostgreSQL is Debian's postgresql-15, started by these tests on a free loopback port in a
directory of their own (as nobody when they run as root: the server refuses root).
"""
import asyncio
import contextlib
import csv
import io
import json
import os
import pwd
import secrets
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import aiohttp
import paho.mqtt.client as mqtt
import psycopg2
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from test_console import CAR, TANK, BrowserCase, audit, rcconsole, session_cookie, stop, wait_for
from testlib import free_port

PG_BIN = "/usr/lib/postgresql/15/bin"
SERVER = None  # the module's PostgreSQL (setUpModule)


class Postgres:
    """A PostgreSQL of its own, and the console's account on it (rcconsole, with a password)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="rcunit-console-pg-")
        self.proc = None
        self.databases = 0
        try:
            self.port = free_port()
            self.password = secrets.token_hex(12)
            self.admin_password = secrets.token_hex(12)
            self.data = os.path.join(self.root, "data")
            self.as_user = []
            if os.geteuid() == 0:
                nobody = pwd.getpwnam("nobody")
                os.chown(self.root, nobody.pw_uid, nobody.pw_gid)
                self.as_user = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
            pwfile = os.path.join(self.root, "pw")
            with open(pwfile, "w") as f:
                f.write(self.admin_password + "\n")
            if self.as_user:
                os.chown(pwfile, nobody.pw_uid, nobody.pw_gid)
            done = subprocess.run(self.as_user + [f"{PG_BIN}/initdb", "-D", self.data, "-U", "postgres",
                                                  "--auth=scram-sha-256", f"--pwfile={pwfile}", "-E", "UTF8",
                                                  "--locale=C.UTF-8"],
                                  env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            os.remove(pwfile)
            if done.returncode != 0:
                raise AssertionError("initdb failed: " + done.stdout)
            self.start()
            with contextlib.closing(self.admin()) as db, db.cursor() as c:
                c.execute("CREATE ROLE rcconsole LOGIN PASSWORD %s", (self.password,))
        except BaseException:
            self.close()
            raise

    @staticmethod
    def env():
        return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

    def start(self):
        """The server, on its port; again after a test stopped it."""
        log = open(os.path.join(self.root, "server.log"), "a")
        self.proc = subprocess.Popen(self.as_user + [f"{PG_BIN}/postgres", "-D", self.data, "-h", "127.0.0.1",
                                                     "-p", str(self.port), "-k", self.root, "-c", "fsync=off",
                                                     "-c", "max_connections=40"],
                                     env=self.env(), stdout=log, stderr=subprocess.STDOUT)
        log.close()
        wait_for(self.answers, 30, "PostgreSQL to start")

    def answers(self):
        try:
            self.admin().close()
            return True
        except psycopg2.OperationalError:
            if self.proc.poll() is not None:
                raise AssertionError("PostgreSQL ended: " + self.log())
            return False

    def log(self):
        with open(os.path.join(self.root, "server.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        """A fast shutdown: the server goes away under its clients, their sessions cut."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def admin(self, dbname="postgres"):
        db = psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres", password=self.admin_password,
                              dbname=dbname, connect_timeout=5)
        db.autocommit = True
        return db

    def database(self):
        """A new, empty database of the console's account; its connection string (no password)."""
        self.databases += 1
        name = f"audit{self.databases}"
        with contextlib.closing(self.admin()) as db, db.cursor() as c:
            c.execute(f"CREATE DATABASE {name} OWNER rcconsole")
        return f"host=127.0.0.1 port={self.port} dbname={name} user=rcconsole"

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def setUpModule():
    global SERVER
    SERVER = Postgres()


def tearDownModule():
    if SERVER:
        SERVER.close()


class StoreCases:
    """What every store does; open() gives a store of the test's own, named north."""

    def test_history_thinned_to_one_a_minute_after_an_hour_and_forgotten_after_its_days(self):
        store = self.open()
        now = 100 * audit.DAY_MS
        minute, second = 60000, 1000
        # A point every 10 s: 3 days ago, 2 hours ago (both minutes), and in the last minutes.
        ages = ([3 * audit.DAY_MS + n * 10 * second for n in range(6)]
                + [2 * 3600 * second + n * 10 * second for n in range(12)]
                + [n * 10 * second for n in range(1, 13)])
        for n, age in enumerate(ages):
            store.add_point(CAR, 12.0, 0.5, 45.0, float(n), at_ms=now - age)
        store.add_point(TANK, 11.0, None, None, None, at_ms=now - 2 * 3600 * second)
        store.thin(2, now_ms=now)
        car = store.points(CAR, 0)
        old = [p for p in car if p[0] < now - audit.THIN_AFTER_MS]
        # Two hours ago: one point for each of the minutes it spans, the first of each.
        self.assertEqual(len({p[0] // minute for p in old}), len(old))
        self.assertEqual(len(old), len({(now - a) // minute for a in ages[6:18]}))
        self.assertEqual(sorted(p[0] for p in old), sorted(min(now - a for a in ages[6:18] if (now - a) // minute == m)
                                                           for m in {(now - a) // minute for a in ages[6:18]}))
        self.assertFalse([p for p in car if p[0] < now - 2 * audit.DAY_MS])
        self.assertEqual(len(car) - len(old), 12)  # the last hour whole
        self.assertEqual(store.points(TANK, 0), [[now - 2 * 3600 * second, 11.0, None, None, None]])
        # A second pass keeps what the first kept.
        store.thin(2, now_ms=now + second)
        self.assertEqual(store.points(CAR, 0), car)
        self.assertEqual(store.points(CAR, now - 30 * second), [p for p in car if p[0] >= now - 30 * second])

    def test_a_reply_is_kept_with_its_command_of_its_own_bridge(self):
        store, south = self.open(), self.open("south", same=True)
        store.add("command", "drive mode 1 val 120", unit=CAR, who="console-1", page="p1", corr="7", at_ms=1000)
        store.add("command", "drive mode 1 val 120", unit=CAR, who="console-2", page="p2", corr="7", at_ms=1001)
        store.add("command", "pin 40 1", unit=TANK, who="console-1", reply="not sent: not connected to the broker",
                  page="p1", corr="8", at_ms=1002)
        self.assertFalse(south.answered("p1", "7", "applied (0)"), "another bridge's page")
        self.assertTrue(store.answered("p1", "7", "applied (0)"))
        self.assertFalse(store.answered("p1", "7", "applied (0)"), "answered once")
        self.assertFalse(store.answered("p1", "9", "applied (0)"), "nothing sent with it")
        self.assertEqual([(r["who"], r["reply"], r["bridge"]) for r in south.rows()],
                         [("console-1", "not sent: not connected to the broker", "north"),
                          ("console-2", None, "north"), ("console-1", "applied (0)", "north")])

    def test_filters_and_what_is_kept(self):
        store = self.open()
        day = audit.DAY_MS
        for at, kind, unit, what in [(0, "event", CAR, "online"), (89 * day, "command", CAR, "estop"),
                                     (89 * day, "command", TANK, "drive mode 1 val 50%"),
                                     (89 * day, "command", TANK, "drive mode 1 val 500"),
                                     (90 * day, "event", TANK, "stopped"), (91 * day, "event", "", "broker down")]:
            store.add(kind, what, unit=unit, at_ms=at)
        store.add("command", "pin 23 1", unit=CAR, reply="refused (40) O'Brien's latch", at_ms=89 * day)
        cases = [  # (filter, what the rows are, newest first)
            ({}, ["pin 23 1", "broker down", "stopped", "drive mode 1 val 500", "drive mode 1 val 50%", "estop",
                  "online"]),
            ({"unit": CAR}, ["pin 23 1", "estop", "online"]),
            ({"kind": "event"}, ["broker down", "stopped", "online"]),
            ({"text": "stop"}, ["stopped", "estop"]),
            ({"text": "50%"}, ["drive mode 1 val 50%"]),       # the text as it is, no pattern
            ({"text": "_"}, []),
            ({"text": "O'Brien"}, ["pin 23 1"]),               # found in the reply
            ({"unit": TANK, "kind": "command"}, ["drive mode 1 val 500", "drive mode 1 val 50%"]),
            ({"limit": 1}, ["pin 23 1"]),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual([r["what"] for r in store.rows(**given)], expected)
        self.assertEqual(store.forget_older(90, now_ms=91 * day + 1), 1)
        self.assertNotIn("online", [r["what"] for r in store.rows()])

    def test_csv_cells_a_spreadsheet_would_run_are_escaped(self):
        store = self.open()
        for text, cell in [("=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"), ("+1", "'+1"), ("-1", "'-1"),
                           ("@SUM(A1)", "'@SUM(A1)"), ("\tx", "'\tx"), ("\rx", "'\rx"), ("console-1", "console-1"),
                           ("", ""), (None, "")]:
            with self.subTest(text=text):
                self.assertEqual(audit.spreadsheet_safe(text), cell)
        store.add("command", "estop", unit=CAR, who="=cmd|' /C calc'!A0", detail='{"a": "b, c"}', at_ms=0)
        rows = list(csv.reader(io.StringIO(audit.as_csv(store.rows()))))
        self.assertEqual(rows, [["time (UTC)", "kind", "unit", "who", "what", "detail", "reply", "bridge"],
                                ["1970-01-01 00:00:00.000", "command", CAR, "'=cmd|' /C calc'!A0", "estop",
                                 '{"a": "b, c"}', "", "north"]])


class SQLiteStoreTest(StoreCases, unittest.TestCase):
    """The store in a real SQLite file."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rcunit-console-audit-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.path = os.path.join(self.dir, "audit.sqlite")

    def open(self, bridge="north", same=False):
        store = audit.Store(audit.SQLite(self.path), bridge)
        self.addCleanup(store.close)
        return store

    def test_a_file_of_an_earlier_version_keeps_its_lines(self):
        # The tables as the console made them before it kept the bridge's name.
        old = sqlite3.connect(self.path)
        old.executescript("""
            CREATE TABLE audit (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, kind TEXT NOT NULL,
                unit TEXT NOT NULL DEFAULT '', who TEXT NOT NULL DEFAULT '', what TEXT NOT NULL,
                detail TEXT NOT NULL DEFAULT '', reply TEXT, page TEXT NOT NULL DEFAULT '',
                corr TEXT NOT NULL DEFAULT '');
            CREATE TABLE telemetry (at_ms INTEGER NOT NULL, unit TEXT NOT NULL, v REAL, i REAL, t REAL, rtt REAL);
            INSERT INTO audit (at_ms, kind, unit, who, what, page, corr) VALUES (5, 'command', 'AB0101CDEFGHIJ',
                'op/1', 'estop', 'p1', '3');
            INSERT INTO telemetry VALUES (5, 'AB0101CDEFGHIJ', 12.5, NULL, NULL, NULL);
        """)
        old.close()
        store = self.open()
        store.add("event", "bridge up", at_ms=6)
        self.assertEqual([(r["what"], r["who"], r["bridge"]) for r in store.rows()],
                         [("bridge up", "", "north"), ("estop", "op/1", "")])
        self.assertEqual(store.points(CAR, 0), [[5, 12.5, None, None, None]])
        store.close()
        self.assertEqual(len(self.open().rows()), 2, "opened again as it is")


class ReplyOrderTest(unittest.TestCase):
    """The bridge's keeping of a command and of its reply, which come on two threads."""

    def test_a_reply_that_comes_before_its_command_is_kept_is_kept_with_it(self):
        root = tempfile.mkdtemp(prefix="rcunit-console-order-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        said = []
        bridge = rcconsole.Bridge(rcconsole.load_settings(None, {"RCUNIT_CONSOLE_STATE_DIR": root}), log=said.append)
        bridge.audit = audit.Store(audit.SQLite(os.path.join(root, "audit.sqlite")), "north")
        self.addCleanup(bridge.audit.close)
        bridge.loop = asyncio.new_event_loop()
        self.addCleanup(bridge.loop.close)
        # A unit on a fast link: its reply, on paho's thread, before the page's thread has kept the command.
        reply = mqtt.MQTTMessage(topic=f"reply/{CAR}/{bridge.instance}/p1".encode())
        reply.payload = b'{"result":"applied","code":0}'
        reply.properties = Properties(PacketTypes.PUBLISH)
        reply.properties.CorrelationData = b"c1"
        bridge.take(reply)
        bridge.record_command("p1", {"unit": CAR, "corr": "c1", "driver": "op/0a0a0a0a", "payload": drive(0)}, None)
        bridge.loop.call_soon(bridge.loop.stop)
        bridge.loop.run_forever()
        self.assertEqual([(r["who"], r["what"], r["reply"]) for r in bridge.audit.rows()],
                         [("op/0a0a0a0a", "drive mode 1 val 0", "applied (0)")])
        self.assertEqual(said, [])


class PostgresStoreTest(StoreCases, unittest.TestCase):
    """The store in a real PostgreSQL, a database of each test's own."""

    def setUp(self):
        self.dsn = SERVER.database()

    def open(self, bridge="north", same=False):
        store = audit.Store(audit.PostgreSQL(self.dsn, SERVER.password), bridge)
        self.addCleanup(store.close)
        return store

    def test_bridges_opening_an_empty_database_together_make_its_tables_once(self):
        stores = [self.open(f"bridge-{n}") for n in range(6)]
        start, errors = threading.Barrier(len(stores)), []

        def first_line(store):
            start.wait()
            try:
                store.add("event", "bridge up")
            except audit.StoreError as e:
                errors.append(e)
        threads = [threading.Thread(target=first_line, args=(s,)) for s in stores]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(r["bridge"] for r in stores[0].rows()), [f"bridge-{n}" for n in range(6)])

    def test_a_wrong_password_or_no_server_is_a_store_error_that_names_it(self):
        cases = [  # (connection string, password, what the error says)
            (self.dsn, "wrong", "password authentication failed"),
            (f"host=127.0.0.1 port={free_port()} dbname=x user=rcconsole connect_timeout=2", SERVER.password,
             "Connection refused"),
        ]
        for dsn, password, words in cases:
            with self.subTest(words=words):
                store = audit.Store(audit.PostgreSQL(dsn, password))
                with self.assertRaises(audit.StoreError) as caught:
                    store.rows()
                self.assertIn(words, str(caught.exception))
                self.assertTrue(caught.exception.away)
                self.assertNotIn(SERVER.password, str(caught.exception))

    def test_the_writer_takes_a_new_connection_when_its_own_is_cut(self):
        said = []
        queued = audit.Queued(audit.PostgreSQL(self.dsn, SERVER.password), "north", said.append)
        self.addCleanup(queued.close)
        queued.add("command", "estop", unit=CAR, page="p1", corr="1")
        self.assertTrue(queued.flush(30))
        # The server ends the writer's session, as a restart or a firewall's idle timeout would.
        with contextlib.closing(SERVER.admin()) as db, db.cursor() as c:
            c.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                      "'rcunit-console' AND datname = %s", (self.dsn.split("dbname=")[1].split()[0],))
        queued.answered("p1", "1", "applied (0)")
        queued.add("command", "pin 23 1", unit=CAR)
        self.assertTrue(queued.flush(60), said)
        self.assertEqual([(r["what"], r["reply"]) for r in queued.rows()], [("pin 23 1", None), ("estop", "applied (0)")])
        self.assertIn("console: the audit's store is back", said)

    def test_lines_wait_for_a_server_that_is_away_up_to_their_bound(self):
        said = []
        nowhere = audit.PostgreSQL(f"host=127.0.0.1 port={free_port()} dbname=x user=rcconsole", SERVER.password)
        queued = audit.Queued(nowhere, "north", said.append, most=3)
        for n in range(5):
            queued.add("command", f"pin 23 {n}", unit=CAR)
        wait_for(lambda: any("the audit's store is away" in line for line in said), 30, "the store said away")
        self.assertFalse(queued.flush(0.2), "nothing can be written")
        with self.assertRaises(audit.StoreError) as caught:
            queued.rows()
        self.assertTrue(caught.exception.away)
        queued.close(timeout=0.2)
        self.assertIn("console: 3 lines wait for the audit's store: newer ones are not kept", said)
        self.assertIn("console: 3 lines not kept in the audit", said[-1])
        self.assertFalse(queued.thread.is_alive())

    def test_the_connection_string_is_checked_and_never_holds_the_password(self):
        cases = [  # (audit_postgres, what the refusal says)
            ("host=db password=secret", "holds a password"),
            ("postgresql://rcconsole:secret@db/rcunit", "holds a password"),
            ("host=db dbname", "not a connection string"),
        ]
        for dsn, words in cases:
            with self.subTest(dsn=dsn):
                with self.assertRaises(ValueError) as caught:
                    audit.parse_postgres(dsn)
                self.assertIn(words, str(caught.exception))
                self.assertNotIn("secret", str(caught.exception))
        self.assertEqual(audit.PostgreSQL("postgresql://rcconsole@db:5433/rcunit").where, "rcconsole@db:5433/rcunit")


def ws_commands(origin, cookie, commands):
    """Sends each (corr, command message) on a page's WebSocket; {corr: the unit's reply}."""
    async def go():
        headers = {"Cookie": cookie, "Origin": origin}
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(origin.replace("http", "ws", 1) + "/ws", headers=headers) as ws:
                await ws.receive_json(timeout=10)
                for corr, message in commands:
                    await ws.send_json(dict(message, type="command", corr=corr))
                replies = {}
                while len(replies) < len(commands):
                    m = await ws.receive_json(timeout=20)
                    if m["type"] in ("reply", "unsent") and m.get("corr") in dict(commands):
                        replies[m["corr"]] = m.get("data") or {"unsent": m["reason"]}
                return replies
    return asyncio.run(go())


def drive(val):
    return {"head": {"message_type": 3, "ts": int(time.time() * 1000)},
            "body": {"pwm_ctrl": {"mode": 1, "type": 1, "val": val}, "pin_setctrl": {}}}


def audit_of(origin, cookie, query=""):
    async def go():
        async with aiohttp.ClientSession() as session:
            async with session.get(f"{origin}/audit?{query}", headers={"Cookie": cookie}) as r:
                return r.status, await r.text()
    return asyncio.run(go())


class SharedStoreTest(BrowserCase):
    """Two bridges, north (the rig's, whose page is in Chromium) and south, on one broker and one
    PostgreSQL, as where operators in two places serve one fleet."""

    @classmethod
    def setUpClass(cls):
        cls.dsn = SERVER.database()
        cls.BRIDGE_SETTINGS = {"audit_postgres": cls.dsn, "audit_postgres_password": SERVER.password,
                               "bridge_name": "north"}
        super().setUpClass()
        try:
            south_state = os.path.join(cls.rig.root, "south-state")
            os.mkdir(south_state, 0o700)
            shutil.copy(os.path.join(cls.rig.state, "accounts"), south_state)
            cls.south, url = cls.rig.start_bridge(state_dir=south_state, bridge_name="south",
                                                  **{k: v for k, v in cls.BRIDGE_SETTINGS.items() if k != "bridge_name"})
            cls.south_origin = url.rstrip("/")
        except BaseException:
            super().tearDownClass()
            raise

    def shared(self, sql, args=()):
        with contextlib.closing(SERVER.admin(self.dsn.split("dbname=")[1].split()[0])) as db, db.cursor() as c:
            c.execute(sql, args)
            return c.fetchall()

    def test_two_bridges_write_one_audit(self):
        north = ws_commands(self.rig.origin, self.rig.cookie()["Cookie"], [("n1", {"unit": CAR, "tab": "0a0a0a0a",
                                                                          "payload": drive(0)})])
        south = ws_commands(self.south_origin, session_cookie(self.south_origin, "op"),
                            [("s1", {"unit": TANK, "tab": "0b0b0b0b", "payload": drive(0)})])
        replies = {"op/0a0a0a0a": audit.reply_words(north["n1"]), "op/0b0b0b0b": audit.reply_words(south["s1"])}
        # One table holds both bridges' commands, each with its reply and its bridge.
        commands = lambda: sorted(self.shared("SELECT who, unit, what, reply, bridge FROM audit WHERE kind = 'command' "
                                              "AND who IN ('op/0a0a0a0a', 'op/0b0b0b0b')"))
        wait_for(lambda: all(r[3] for r in commands()) and len(commands()) == 2, 20, "both commands with their replies")
        self.assertEqual(commands(), [("op/0a0a0a0a", CAR, "drive mode 1 val 0", replies["op/0a0a0a0a"], "north"),
                                      ("op/0b0b0b0b", TANK, "drive mode 1 val 0", replies["op/0b0b0b0b"], "south")])
        events = self.shared("SELECT bridge, what FROM audit WHERE kind = 'event'")
        for seen in [("north", "bridge up"), ("south", "bridge up"), ("north", "online"), ("south", "online")]:
            self.assertIn(seen, events)
        # Each bridge serves the whole audit, its CSV naming the bridges.
        status, text = audit_of(self.south_origin, session_cookie(self.south_origin, "op"), "kind=command&q=op/0a0a0a0a")
        self.assertEqual((status, [(r["who"], r["bridge"]) for r in json.loads(text)]),
                         (200, [("op/0a0a0a0a", "north")]))
        status, text = audit_of(self.rig.origin, self.rig.cookie()["Cookie"], "kind=command&format=csv")
        table = list(csv.reader(io.StringIO(text)))
        self.assertEqual(table[0][-1], "bridge")
        self.assertEqual(sorted({(r[3], r[-1]) for r in table[1:]} & {("op/0a0a0a0a", "north"), ("op/0b0b0b0b", "south")}),
                         [("op/0a0a0a0a", "north"), ("op/0b0b0b0b", "south")])
        # North's page lists south's command as kept at south.
        self.open()
        cells = lambda: self.browser.execute_script(
            "return [...document.getElementById('log').tBodies[0].rows].map(r => [...r.cells].map(c => c.textContent))")
        row = wait_for(lambda: [c for c in cells() if c[3].startswith("op/0b0b0b0b")], 20, "south's line in the page")[0]
        self.assertEqual((row[2], row[3], row[4], row[6]), (TANK, "op/0b0b0b0b (at south)", "drive mode 1 val 0",
                                                           replies["op/0b0b0b0b"]))
        self.assertIn(["op/0a0a0a0a", "drive mode 1 val 0"], [c[3:5] for c in cells()])
        for bridge in (self.rig.bridge, self.south):
            output = "".join(bridge.output)
            self.assertIn(f"console: audit in PostgreSQL rcconsole@127.0.0.1:{SERVER.port}/", output)
            self.assertNotIn(SERVER.password, output)

    def test_a_server_away_holds_no_command_back_and_loses_no_line(self):
        cookie = self.rig.cookie()["Cookie"]
        SERVER.stop()
        try:
            wait_for(lambda: audit_of(self.rig.origin, cookie)[0] == 500, 30, "the audit unread while away")
            # The stop and a command go through, and are answered, with the store away.
            replies = ws_commands(self.rig.origin, cookie, [
                ("w1", {"unit": CAR, "tab": "0c0c0c0c", "request": "estop", "payload": {"head": {}, "body": {}}}),
                ("w2", {"unit": TANK, "tab": "0c0c0c0c", "payload": drive(0)})])
            self.assertEqual(replies["w1"]["result"], "applied", replies)
            self.assertIn("result", replies["w2"])
            wait_for(lambda: "console: the audit's store is away" in "".join(self.rig.bridge.output), 30,
                     "the bridge to say the store is away")
        finally:
            SERVER.start()
        wait_for(lambda: "console: the audit's store is back" in "".join(self.rig.bridge.output), 60,
                 "the bridge to say the store is back")
        rows = wait_for(lambda: (lambda r: r if len(r) == 2 and all(x[1] for x in r) else None)(
            self.shared("SELECT what, reply FROM audit WHERE kind = 'command' AND who = 'op/0c0c0c0c' ORDER BY id")),
            60, "the lines kept while away, with their replies")
        self.assertEqual(rows[0], ("estop", audit.reply_words(replies["w1"])))
        self.assertEqual(rows[1], ("drive mode 1 val 0", audit.reply_words(replies["w2"])))
        # Stopped while away: the event is kept too.
        wait_for(lambda: self.shared("SELECT 1 FROM audit WHERE kind = 'event' AND what = 'stopped' AND bridge = 'north' "
                                     "AND who = 'op/0c0c0c0c'"), 30, "the stop's event")

    @classmethod
    def tearDownClass(cls):
        stop(getattr(cls, "south", None))
        super().tearDownClass()


if __name__ == "__main__":
    unittest.main()
