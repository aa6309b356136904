#!/usr/bin/python3
"""The operator console: a bridge between the units' MQTT broker and a page in the browser.

Speaks MQTT 5 to the broker (paho) and HTTP + WebSocket to the page (aiohttp). Relays every
unit's status, reports and replies to the pages; publishes each command a page sends once, as
the page stamped it. Nothing is queued or repeated: a command that cannot be published at once
is reported back to its page as not sent.
"""
import argparse
import asyncio
import functools
import getpass
import html
import ssl
import ipaddress
import json
import math
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time


import paho.mqtt.client as mqtt
from aiohttp import web, WSMsgType
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

import accounts
import audit
import link
import rollout

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_DIR = os.path.join(HERE, "page")

DEFAULTS = {
    "broker_host": "127.0.0.1",
    "broker_port": "1883",
    "broker_user": "",
    "broker_password": "",
    "broker_cafile": "",
    "listen_host": "127.0.0.1",
    "listen_port": "8080",
    # TLS for the page: both, or neither (required beyond loopback unless plain_http = yes).
    "tls_cert": "",
    "tls_key": "",
    "plain_http": "no",
    # The units' control_topic: the emergency stop, re-arm, release and time handshake go to its sub-topics.
    "control_topic": "app2dev/<ID>/control",
    # Where the console keeps its state: the audit trail and events log (audit.sqlite).
    "state_dir": "~/.local/state/rcunit-console",
    "audit_days": "90",
    # A PostgreSQL that several bridges share instead (libpq's connection string, without the
    # password), and its account's password; the bridge's name in the lines it keeps.
    "audit_postgres": "",
    "audit_postgres_password": "",
    "bridge_name": socket.gethostname(),
    # The telemetry kept for the history plots (in the same store); older than an hour, one a minute.
    "history_days": "7",
}
ENV_PREFIX = "RCUNIT_CONSOLE_"
# Messages a page may send on a unit's command topic: reboot, camera reload, drive, pin; and the
# requests it may send on the unit's control topics (time: the handshake that sets the page's
# clock to the unit's; diag, rates, log: the diagnostics panel's).
COMMAND_TYPES = {1, 2, 3, 4}
CONTROL_REQUESTS = {"estop", "rearm", "release", "time", "diag", "rates", "log"}
MAX_COMMAND_BYTES = 4096
# What a unit publishes is read only within these bounds: a status or report is well under 1 KiB,
# a diagnostics answer a few KiB, and nothing of ours nests deeper than 4.
MAX_UNIT_BYTES = 65536
MAX_UNIT_DEPTH = 16
# A diagnostics answer is cut at 64 KiB by the unit; a reply may carry one, with room to spare.
MAX_REPLY_BYTES = MAX_UNIT_BYTES + 4096
WARN_EVERY_S = 10  # a unit that keeps sending what is refused is warned of once in this time, with a count
PROBE_PAGE = "bridge"  # the replies to the bridge's own time requests come on reply/<ID>/<instance>/bridge
MAX_WATCHED = 1000
HISTORY_MS = 5 * 60 * 1000
FLEET_EVERY_S = 10  # the fleet's count of units online kept this often for its chart
SPANS = {"hour": 3600 * 1000, "day": 86400 * 1000}  # the reports kept per unit for the plots of a page that opens later


# Only the bridge's own files run or load in the page, and no other site may frame it.
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
COOKIE = "rcunit_session"
TAB = re.compile(r"^[0-9a-f]{8}$")
# The page's name for what a command asks, as the roles grant it (accounts.MAY).
KINDS = {1: "reboot", 2: "camera reload", 3: "drive", 4: "pin"}


GONE = ("the single password is gone: give each operator an account "
        "(rcconsole.py --add-account NAME --role viewer|operator|admin)")


class SettingsError(Exception):
    pass


def load_settings(path, environ, warn=lambda text: print(text, file=sys.stderr, flush=True)):
    """key = value lines from path (when it exists), then RCUNIT_CONSOLE_<KEY> from environ.
    A file that holds a password and that others may read is used, with a warning."""
    s = dict(DEFAULTS)
    secret_in_file = False
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for n, raw in enumerate(f, 1):
                line = raw.strip()
                if not line or line.startswith("#"):
                    continue
                key, eq, value = line.partition("=")
                key = key.strip().lower()
                if not eq:
                    raise SettingsError(f"{path}:{n}: expected key = value, got {line!r}")
                if key == "password":
                    raise SettingsError(f"{path}:{n}: {GONE}")
                if key not in DEFAULTS:
                    raise SettingsError(f"{path}:{n}: unknown setting {key!r}")
                s[key] = value.strip()
                secret_in_file |= key in ("broker_password", "audit_postgres_password") and bool(s[key])
        if secret_in_file and os.stat(path).st_mode & 0o077:
            warn(f"console: {path} holds a password and others may read it: chmod 600 {path}")
    for name, value in environ.items():
        if name.startswith(ENV_PREFIX):
            key = name[len(ENV_PREFIX):].lower()
            if key == "conf":
                continue
            if key == "password":
                raise SettingsError(f"{name}: {GONE}")
            if key not in DEFAULTS:
                raise SettingsError(f"{name}: unknown setting {key!r}")
            s[key] = value
    for key in ("broker_port", "listen_port"):
        try:
            port = int(s[key])
        except ValueError:
            raise SettingsError(f"{key}: {s[key]!r} is not a port number")
        if not 0 <= port <= 65535 or (key == "broker_port" and port == 0):
            raise SettingsError(f"{key}: {port} is not a port number (1..65535)")
        s[key] = port
    for key in ("audit_days", "history_days"):
        try:
            s[key] = int(s[key])
        except ValueError:
            raise SettingsError(f"{key}: {s[key]!r} is not a whole number of days")
        if not 1 <= s[key] <= 36500:
            raise SettingsError(f"{key}: {s[key]} is not a number of days (1..36500)")
    s["state_dir"] = os.path.expanduser(s["state_dir"])
    if s["audit_postgres"]:
        try:
            audit.parse_postgres(s["audit_postgres"])
        except ValueError as e:
            raise SettingsError(f"audit_postgres: {e}")
    if not 1 <= len(s["bridge_name"]) <= 64 or not s["bridge_name"].isprintable():
        raise SettingsError(f"bridge_name: {s['bridge_name']!r} is not 1 to 64 printable characters")
    if s["broker_cafile"] and not os.path.isfile(s["broker_cafile"]):
        raise SettingsError(f"broker_cafile: {s['broker_cafile']!r} is not a file")
    if s["plain_http"] not in ("yes", "no"):
        raise SettingsError(f"plain_http: {s['plain_http']!r} is not yes or no")
    if bool(s["tls_cert"]) != bool(s["tls_key"]):
        raise SettingsError("tls_cert, tls_key: give both or neither")
    for key in ("tls_cert", "tls_key"):
        if s[key] and not os.path.isfile(s[key]):
            raise SettingsError(f"{key}: {s[key]!r} is not a file")
    if not is_loopback(s["listen_host"]) and not s["tls_cert"] and s["plain_http"] != "yes":
        raise SettingsError(f"listen_host: {s['listen_host']} is not a loopback address: set tls_cert and tls_key "
                            "(or plain_http = yes, on a network you trust)")
    return s


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def number(text):
    """The leading number of a report's value ("45.20°C" is 45.2), or None."""
    if not isinstance(text, str):
        return None
    head = ""
    for c in text.strip():
        if not (c.isdigit() or c in "+-."):
            break
        head += c
    try:
        return float(head)
    except ValueError:
        return None


STRINGS = re.compile(r'"(?:[^"\\]|\\.)*"')


def nesting_depth(text):
    """How deep the arrays and objects of a JSON text nest, brackets inside strings not counted.
    Read before the text is parsed: a parser recurses once per level."""
    depth = deepest = 0
    for c in STRINGS.sub("", text):
        if c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}":
            depth -= 1
    return deepest


def refuse_constant(name):
    raise ValueError(f"{name} is not a number")


def finite_float(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"{text} is not a finite number")
    return value


def exact_int(text):
    # A browser reads every number as a double: beyond 2^53 it is not the number sent.
    value = int(text)
    if abs(value) > 2 ** 53:
        raise ValueError(f"{text[:20]}... is too large a number")
    return value


def parse_untrusted(payload, most=MAX_UNIT_BYTES):
    """A unit's message as a JSON object; raises ValueError saying why it is refused."""
    if len(payload) > most:
        raise ValueError(f"{len(payload)} bytes, more than {most}")
    text = payload.decode("utf-8")
    depth = nesting_depth(text)
    if depth > MAX_UNIT_DEPTH:
        raise ValueError(f"nested {depth} deep, more than {MAX_UNIT_DEPTH}")
    data = json.loads(text, parse_constant=refuse_constant, parse_float=finite_float, parse_int=exact_int)
    if not isinstance(data, dict):
        raise ValueError("not a JSON object")
    return data


# The type of each field the page reads; a message with another type there is refused whole.
INTEGER, NUMBER = "integer", "number"
STATUS_TYPES = {"status": str, "id": str, "model": str, "version": str, "ip": str, "started": str, "at": str,
                "reason": str, "estop": bool, "estop_by": str, "latch": INTEGER, "estop_reason": str,
                "estop_driver": str, "saved": bool, "control": bool, "safe_mode": bool, "safe_mode_reason": str,
                "last_exit": str, "update": dict, "driver": str, "battery": str, "levels": dict}
UPDATE_TYPES = {"version": str, "step": str, "result": str, "reason": str}
REPORT_TYPES = {"head": dict, "body": dict}
REPLY_TYPES = {"result": str, "code": INTEGER, "reason": str, "seq": INTEGER, "t0": NUMBER, "t1": NUMBER,
               "t2": NUMBER, "epoch": str}


def type_fits(value, kind):
    if kind == INTEGER:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind == NUMBER:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, kind)


def wrong_type(data, types, where=""):
    """The first field of data whose type is not the one in types, as text; "" when all fit."""
    for key, kind in types.items():
        if key in data and not type_fits(data[key], kind):
            return f"{where}{key} is not {kind if isinstance(kind, str) else kind.__name__}"
    return ""


def status_problem(data):
    problem = wrong_type(data, STATUS_TYPES)
    if problem:
        return problem
    if "status" not in data:
        return "no status"
    for key, value in data.get("levels", {}).items():
        if not type_fits(value, NUMBER):
            return f"levels.{key} is not a number"
    return wrong_type(data.get("update", {}), UPDATE_TYPES, "update.")


def report_problem(data):
    problem = wrong_type(data, REPORT_TYPES)
    if problem:
        return problem
    for part in ("head", "body"):
        for key, value in data.get(part, {}).items():
            if isinstance(value, (dict, list)):
                return f"{part}.{key} is not a plain value"
    return ""


def valid_unit_id(text):
    """As the unit checks a new ID: 14 printable ASCII characters, none of blank, '/', '+', '#'."""
    return (isinstance(text, str) and len(text) == 14
            and all(33 <= ord(c) <= 126 and c not in "/+#" for c in text))


def no_delay(client):
    """A command goes out at once, not held back by Nagle's algorithm until the last one is
    acknowledged; called once connected, when paho's socket exists."""
    sock = client.socket()
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class Bridge:
    def __init__(self, settings, log=lambda text: print(text, flush=True)):
        self.s = settings
        self.log = log
        self.key = None          # the sessions' secret, read by run()
        self.people = {}         # page id -> (operator, role)
        self.accounts_seen = (None, {})  # (mtime, accounts) of the accounts file
        self.instance = "console-" + secrets.token_hex(4)
        self.pages = {}          # page id -> WebSocketResponse
        self.units = {}          # unit id -> {"status":..., "status_at":..., "report":..., "report_at":...}
        self.loop = None
        self.mqtt_connected = False
        self.client = mqtt.Client(client_id=self.instance, protocol=mqtt.MQTTv5)
        if settings["broker_user"]:
            self.client.username_pw_set(settings["broker_user"], settings["broker_password"] or None)
        if settings["broker_cafile"]:
            self.client.tls_set(ca_certs=settings["broker_cafile"])
        self.client.reconnect_delay_set(1, 10)
        self.client.on_connect = self.on_connect
        self.client.on_disconnect = self.on_disconnect
        self.client.on_message = self.on_message
        self.client.on_connect_fail = self.on_connect_fail
        self.failing = False
        self.lock = threading.Lock()
        self.warned = {}         # topic -> (when last warned, messages dropped since)
        self.links = {}          # unit id -> its link's health (link.new_link), under self.lock
        self.watched = {}        # page id -> the units it shows
        self.probes = 0
        self.audit = None        # audit.Store, opened by run()
        self.rollout = None      # the last rollout's state as the pages see it (rollout.start)
        self.rolling = False

    # --- MQTT side (paho's thread) ---
    # No callback may raise: an exception ends paho's network thread, and with it every unit's
    # traffic. Each one logs what it could not do and returns.
    def on_connect(self, client, userdata, flags, rc, properties=None):
        try:
            if rc != 0:
                self.log(f"console: broker refused the connection: {rc}")
                return
            try:
                no_delay(client)
            except OSError as e:
                self.log(f"console: TCP_NODELAY not set on the broker's connection: {e}")
            self.mqtt_connected = True
            self.failing = False
            client.subscribe([("status/#", 0), ("dev2app/#", 0), (f"reply/+/{self.instance}/#", 0)])
            self.log(f"console: connected to broker {self.s['broker_host']}:{self.s['broker_port']}")
            self.record("event", "broker up", detail=f"{self.s['broker_host']}:{self.s['broker_port']}")
            self.post({"type": "broker", "connected": True})
        except Exception as e:
            self.log(f"console: on connecting to the broker: {type(e).__name__}: {e}")

    def on_connect_fail(self, client, userdata):
        if not self.failing:  # once until it works, not at every retry
            self.log(f"console: cannot connect to broker {self.s['broker_host']}:{self.s['broker_port']}; retrying")
        self.failing = True

    def on_disconnect(self, client, userdata, rc, properties=None):
        self.mqtt_connected = False
        try:
            why = mqtt.error_string(rc) if isinstance(rc, int) else str(rc)
            if rc != 0:
                self.log(f"console: connection to the broker lost ({why}); reconnecting")
            self.post({"type": "broker", "connected": False, "reason": f"connection lost ({why})"})
            self.record("event", "broker down", detail=why)
        except Exception as e:
            self.log(f"console: on losing the broker: {type(e).__name__}: {e}")

    def on_message(self, client, userdata, msg):
        try:
            self.take(msg)
        except Exception as e:
            self.dropped(getattr(msg, "_topic", b"?").decode("utf-8", "replace"), f"{type(e).__name__}: {e}")

    def dropped(self, topic, why):
        """A message refused: warned of at once, then once every WARN_EVERY_S with a count, per topic."""
        now = time.monotonic()
        with self.lock:
            since, count = self.warned.get(topic, (None, 0))
            if since is not None and now - since < WARN_EVERY_S:
                self.warned[topic] = (since, count + 1)
                return
            self.warned[topic] = (now, 0)
            if len(self.warned) > 10000:  # a flood of topics must not grow this without end
                self.warned.clear()
        more = f" (and {count} more since the last warning)" if count else ""
        self.log(f"console: dropped a message on {topic[:80]!r}: {why}{more}")

    def take(self, msg):
        topic = msg.topic
        kind, _, rest = topic.partition("/")
        if kind not in ("status", "dev2app", "reply"):
            return
        if kind != "reply" and not valid_unit_id(rest):
            return self.dropped(topic, "not a unit's topic")
        try:
            data = parse_untrusted(msg.payload, MAX_REPLY_BYTES if kind == "reply" else MAX_UNIT_BYTES)
        except (ValueError, RecursionError) as e:
            return self.dropped(topic, str(e))
        now = time.time() * 1000
        if kind == "status":
            problem = status_problem(data)
            if problem:
                return self.dropped(topic, problem)
            with self.lock:
                u = self.units.setdefault(rest, {})
                before = u.get("status")
                u["status"], u["status_at"] = data, now
                self.link_of(rest)["heard"] = time.monotonic()
            for what, who, detail in audit.status_events(before, data):
                self.record("event", what, unit=rest, who=who, detail=detail)
            self.post({"type": "status", "unit": rest, "data": data, "at": now})
        elif kind == "dev2app":
            problem = report_problem(data)
            if problem:
                return self.dropped(topic, problem)
            with self.lock:
                u = self.units.setdefault(rest, {})
                u["report"], u["report_at"] = data, now
                self.link_of(rest)["heard"] = time.monotonic()
                body = data.get("body", {})
                history = u.setdefault("history", [])
                point = [number(body.get("V:")), number(body.get("I:")), number(body.get("Tem:"))]
                history.append([now] + point)
                while history and history[0][0] < now - HISTORY_MS:
                    history.pop(0)
                rtts = self.link_of(rest)["rtts"]
                rtt = round(rtts[-1][1], 1) if rtts else None
            self.keep_point(rest, point + [rtt], now)
            self.post({"type": "report", "unit": rest, "data": data, "at": now})
        else:
            parts = topic.split("/")
            if len(parts) != 4 or parts[2] != self.instance or not valid_unit_id(parts[1]):
                return
            problem = wrong_type(data, REPLY_TYPES)
            if problem:
                return self.dropped(topic, problem)
            corr = ""
            props = getattr(msg, "properties", None)
            if props is not None and hasattr(props, "CorrelationData"):
                corr = props.CorrelationData[:64].decode("utf-8", "replace")
            with self.lock:
                if parts[1] in self.units:
                    link.answered(self.link_of(parts[1]), (parts[3], corr), time.monotonic())
            if parts[3] == PROBE_PAGE:
                return
            if self.audit:
                # Kept by the loop's thread, which keeps each command as it sends it: a reply
                # faster than that keeping finds its command all the same.
                words = audit.reply_words(data)
                if self.loop:
                    try:
                        self.loop.call_soon_threadsafe(self.keep_reply, parts[3], corr, words)
                    except RuntimeError:  # the loop has closed: the bridge is ending
                        pass
                else:
                    self.keep_reply(parts[3], corr, words)
            self.post({"type": "reply", "unit": parts[1], "corr": corr, "data": data, "at": now}, page=parts[3])

    def keep_reply(self, page, corr, words):
        try:
            self.audit.answered(page, corr, words)
        except audit.StoreError as e:
            self.log(f"console: reply not kept in the audit: {e}")

    def keep_point(self, unit, values, at_ms):
        """A point of the history; like the audit, a store that fails costs nothing else."""
        if not self.audit:
            return
        values = [v if v is None or math.isfinite(v) else None for v in values]
        try:
            self.audit.add_point(unit, *values, at_ms=at_ms)
        except audit.StoreError as e:
            self.dropped("history", f"not kept in the history: {e}")

    def record(self, kind, what, **fields):
        """A line of the audit; a store that fails is logged and costs nothing else."""
        if not self.audit:
            return
        try:
            self.audit.add(kind, what, **fields)
        except audit.StoreError as e:
            self.log(f"console: not kept in the audit ({kind} {what}): {e}")

    def record_command(self, page_id, message, why):
        unit, payload, request = message.get("unit"), message.get("payload"), message.get("request")
        if not valid_unit_id(unit) or not isinstance(payload, dict):
            return
        head = payload.get("head") if isinstance(payload.get("head"), dict) else {}
        who = message.get("driver") or (head.get("driver") if isinstance(head.get("driver"), str) else "")
        corr = message.get("corr") if isinstance(message.get("corr"), str) else ""
        try:
            what = audit.command_words(request if isinstance(request, str) else None, payload)
        except (AttributeError, TypeError):
            what = "command"
        self.record("command", what, unit=unit, who=who[:64], detail=json.dumps(payload)[:MAX_COMMAND_BYTES],
                    reply=None if why is None else "not sent: " + why, page=page_id, corr=corr[:64])

    def link_of(self, unit):
        """The unit's link health; the caller holds self.lock."""
        if unit not in self.links:
            self.links[unit] = link.new_link()
        return self.links[unit]

    def post(self, message, page=None):
        try:
            if self.loop:
                self.loop.call_soon_threadsafe(self.deliver, message, page)
        except RuntimeError:  # the loop has closed: the bridge is ending
            pass

    def deliver(self, message, page):
        try:
            text = json.dumps(message, allow_nan=False)
        except (ValueError, TypeError, RecursionError) as e:
            self.log(f"console: not relayed to the pages ({message.get('type')} of {message.get('unit')}): {e}")
            return
        targets = [self.pages[page]] if page in self.pages else ([] if page else list(self.pages.values()))
        for ws in targets:
            if not ws.closed:
                asyncio.ensure_future(self.send(ws, text))

    def mqtt_alive(self):
        # paho keeps its network thread here; loop_start() makes it, and it ends only by loop_stop().
        thread = getattr(self.client, "_thread", None)
        return thread is not None and thread.is_alive()

    async def watch_mqtt(self):
        """Once a second: should paho's thread have ended, the pages hear it and it is started again."""
        while True:
            await asyncio.sleep(1)
            if self.mqtt_alive():
                continue
            self.mqtt_connected = False
            self.log("console: the MQTT thread ended; starting it again")
            self.deliver({"type": "broker", "connected": False, "reason": "the bridge's MQTT thread ended"}, None)
            try:
                # A session cut off mid-packet is not to be trusted: a new connection, from the start.
                self.client.loop_stop()
                self.client.connect_async(self.s["broker_host"], self.s["broker_port"], keepalive=10)
                self.client.loop_start()
            except Exception as e:
                self.log(f"console: cannot start the MQTT thread again: {type(e).__name__}: {e}")

    @staticmethod
    async def send(ws, text):
        try:
            await ws.send_str(text)
        except (ConnectionError, RuntimeError):
            pass

    # --- commands from a page ---
    def publish(self, page_id, message):
        """Publishes one command from a page, once. Returns None, or why it was not sent."""
        unit, payload, corr = message.get("unit"), message.get("payload"), message.get("corr", "")
        request = message.get("request")
        if not valid_unit_id(unit):
            return "not a unit ID"
        if not isinstance(payload, dict) or not isinstance(corr, str) or len(corr) > 64:
            return "not a command"
        head = payload.get("head")
        if request is not None:
            if request not in CONTROL_REQUESTS or not isinstance(head, dict):
                return "not a console request"
            if not self.s["control_topic"]:
                return "the units take no control requests (control_topic is empty)"
        elif "device_id" in payload:
            if not isinstance(payload["device_id"], dict) or not valid_unit_id(payload["device_id"].get("id")):
                return "not a valid new ID"
        elif not isinstance(head, dict) or head.get("message_type") not in COMMAND_TYPES:
            return "not a console command"
        text = json.dumps(payload, separators=(",", ":"))
        if len(text) > MAX_COMMAND_BYTES:
            return "too large"
        if not self.mqtt_connected or not self.client.is_connected() or not self.mqtt_alive():
            return "not connected to the broker"
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = f"reply/{unit}/{self.instance}/{page_id}"
        if corr:
            props.CorrelationData = corr.encode()
        # QoS 0: a command is sent once or not at all, never again later.
        topic = f"app2dev/{unit}"
        if request is not None:
            topic = self.s["control_topic"].replace("<ID>", unit) + "/" + request
        info = self.client.publish(topic, text, qos=0, retain=False, properties=props)
        if info.rc != mqtt.MQTT_ERR_SUCCESS:
            return f"not sent ({mqtt.error_string(info.rc)})"
        if corr:
            with self.lock:
                link.sent(self.link_of(unit), (page_id, corr), time.monotonic())
        return None

    def probe(self, unit):
        """The time request the bridge sends once a second to a unit a page shows, to learn
        whether it answers: not a command, it moves nothing, and it names no driver, so that it
        renews nobody's hold."""
        if not self.s["control_topic"] or not self.mqtt_connected:
            return
        self.probes += 1
        corr = f"probe-{self.probes}"
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = f"reply/{unit}/{self.instance}/{PROBE_PAGE}"
        props.CorrelationData = corr.encode()
        now = time.monotonic()
        topic = self.s["control_topic"].replace("<ID>", unit) + "/time"
        body = json.dumps({"body": {"t0": int(time.time() * 1000)}}, separators=(",", ":"))
        if self.client.publish(topic, body, qos=0, retain=False, properties=props).rc != mqtt.MQTT_ERR_SUCCESS:
            return
        with self.lock:
            u = self.link_of(unit)
            link.sent(u, (PROBE_PAGE, corr), now)
            u["probe"] = (PROBE_PAGE, corr)

    async def keep_links(self):
        """Once a second: a probe to every unit online that a page shows, and every unit's link
        health to every page; once an hour, the audit's old lines removed."""
        ticks = 0
        while True:
            await asyncio.sleep(1)
            ticks += 1
            if ticks % 3600 == 0 and self.audit:
                try:
                    self.audit.forget_older(self.s["audit_days"])
                    self.audit.thin(self.s["history_days"])
                except audit.StoreError as e:
                    self.log(f"console: old lines not removed from the audit: {e}")
            if ticks % FLEET_EVERY_S == 1:
                with self.lock:
                    online = sum(1 for u in self.units.values() if (u.get("status") or {}).get("status") == "online")
                self.keep_point("", [None, None, None, online], time.time() * 1000)
            try:
                shown = set().union(*self.watched.values()) if self.watched else set()
                with self.lock:
                    due = [unit for unit in shown if unit in self.units
                           and (self.units[unit].get("status") or {}).get("status") == "online"
                           # a unit without its control subscription could not answer
                           and (self.units[unit].get("status") or {}).get("control") is not False
                           and link.probe_due(self.link_of(unit))]
                for unit in due:
                    self.probe(unit)
                now = time.monotonic()
                with self.lock:
                    health = {unit: link.summary(u, now) for unit, u in self.links.items()}
                self.deliver({"type": "health", "broker": self.mqtt_connected and self.mqtt_alive(),
                              "units": health}, None)
            except Exception as e:
                self.log(f"console: link health not kept: {type(e).__name__}: {e}")

    def watch(self, page_id, message):
        """The units a page shows, as it says: those the bridge probes for it."""
        units = message.get("units")
        if not isinstance(units, list) or len(units) > MAX_WATCHED:
            return
        self.watched[page_id] = {u for u in units if valid_unit_id(u)}

    # --- HTTP side ---
    def own_hosts(self, port):
        host = self.s["listen_host"]
        # As a browser names it in Host: an IPv6 address in brackets.
        hosts = {f"[{host}]:{port}" if ":" in host else f"{host}:{port}"}
        if is_loopback(host):
            hosts |= {f"127.0.0.1:{port}", f"localhost:{port}"}
        return hosts

    def accounts_path(self):
        return os.path.join(self.s["state_dir"], "accounts")

    def accounts(self):
        """The accounts file as it is now: read again when it changed, so that an account
        removed ends its sessions at once."""
        path = self.accounts_path()
        try:
            mtime = os.stat(path).st_mtime_ns
        except FileNotFoundError:
            return {}
        if self.accounts_seen[0] != mtime:
            try:
                self.accounts_seen = (mtime, accounts.read(path))
            except (OSError, ValueError) as e:
                self.log(f"console: accounts not read: {e}")
                self.accounts_seen = (mtime, {})
        return self.accounts_seen[1]

    def person(self, request):
        """(operator, role) of the request's session, or None."""
        name = accounts.session_name(self.key, request.cookies.get(COOKIE, ""))
        account = self.accounts().get(name) if name else None
        return (name, account[0]) if account else None

    def own_origin(self, request):
        # https also behind a TLS proxy in front of the bridge.
        return request.headers.get("Origin", "") in (f"http://{request.host}", f"https://{request.host}")

    OPEN = {"/login", "/page/console.css"}

    @web.middleware
    async def guard(self, request, handler):
        # On loopback the Host header must name this bridge, so that another site cannot reach
        # it by a name of its own that resolves here.
        if is_loopback(self.s["listen_host"]) and request.host not in self.own_hosts(self.port):
            return web.Response(status=403, text="wrong host\n")
        if request.method == "POST" and not self.own_origin(request):
            return web.Response(status=403, text="wrong origin\n")
        if request.path not in self.OPEN and not self.person(request):
            if request.path == "/" and request.method == "GET":
                raise web.HTTPSeeOther("/login")
            return web.Response(status=401, text="sign in first\n")
        response = await handler(request)
        if not isinstance(response, web.WebSocketResponse):
            response.headers["Content-Security-Policy"] = CSP
        return response

    LOGIN = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>rcunit console: sign in</title><link rel="stylesheet" href="/page/console.css"></head>
<body><header><span>rcunit console</span></header><main><h1>Sign in</h1>
<form method="post" action="/login" class="login">
<label>name <input name="name" id="name" autocomplete="username" maxlength="32" required autofocus></label>
<label>password <input name="password" id="password" type="password" autocomplete="current-password" required></label>
<button id="sign-in">Sign in</button></form><p class="error" id="login-error">{error}</p></main></body></html>
"""

    async def login_page(self, request):
        error = "Wrong name or password." if request.query.get("failed") else ""
        return web.Response(text=self.LOGIN.format(error=html.escape(error)), content_type="text/html",
                            headers={"Cache-Control": "no-store"})

    async def login(self, request):
        form = await request.post()
        name, password = str(form.get("name", "")), str(form.get("password", ""))
        account = self.accounts().get(name)
        # Unknown names cost a hash too, so that timing does not tell which names exist.
        fits = accounts.password_fits(password, account[1] if account else accounts.hashed("-", b"0" * 16))
        if not account or not fits:
            self.log(f"console: sign-in refused for {name[:32]!r}")
            self.record("event", "sign-in refused", who=name[:32])
            raise web.HTTPSeeOther("/login?failed=1")
        self.log(f"console: {name} signed in ({account[0]})")
        self.record("event", "signed in", who=name, detail=account[0])
        response = web.HTTPSeeOther("/")
        response.set_cookie(COOKIE, accounts.session_for(self.key, name), max_age=accounts.SESSION_S, path="/",
                            httponly=True, samesite="Strict", secure=bool(self.s["tls_cert"]))
        raise response

    async def logout(self, request):
        person = self.person(request)
        self.record("event", "signed out", who=person[0] if person else "")
        response = web.HTTPSeeOther("/login")
        response.del_cookie(COOKIE, path="/")
        raise response

    async def session(self, request):
        name, role = self.person(request)
        return web.json_response({"user": name, "role": role})

    async def websocket(self, request):
        person = self.person(request)
        if not self.own_origin(request):
            self.log(f"console: WebSocket refused: origin {request.headers.get('Origin', '')!r}")
            return web.Response(status=403, text="wrong origin\n")
        ws = web.WebSocketResponse(heartbeat=2.0, max_msg_size=MAX_COMMAND_BYTES * 2)
        await ws.prepare(request)
        page_id = secrets.token_hex(6)
        self.pages[page_id] = ws
        self.people[page_id] = person
        with self.lock:
            snapshot = {k: dict(v, history=list(v.get("history", []))) for k, v in self.units.items()}
        await ws.send_str(json.dumps({"type": "hello", "page": page_id, "now": time.time() * 1000,
                                      "user": person[0], "role": person[1], "bridge": self.s["bridge_name"],
                                      "broker": self.mqtt_connected and self.mqtt_alive(),
                                      "units": self.serialisable(snapshot), "rollout": self.rollout},
                                     allow_nan=False))
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    message = json.loads(msg.data)
                except ValueError:
                    continue
                if isinstance(message, dict) and message.get("type") == "watch":
                    self.watch(page_id, message)
                    continue
                if not isinstance(message, dict) or message.get("type") != "command":
                    continue
                why = self.allowed(page_id, message) or self.publish(page_id, message)
                self.record_command(page_id, message, why)
                if why:
                    await ws.send_str(json.dumps({"type": "unsent", "unit": message.get("unit"),
                                                  "corr": message.get("corr"), "reason": why}))
        finally:
            # Nothing is kept for a page that is gone: its commands were sent or refused already.
            self.pages.pop(page_id, None)
            self.people.pop(page_id, None)
            self.watched.pop(page_id, None)
        return ws

    def allowed(self, page_id, message):
        """Sets head.driver from the page's session (the operator and the tab), whatever the page
        said; None, or why the operator's role may not send this."""
        name, role = self.people[page_id]
        tab = message.get("tab")
        driver = f"{name}/{tab if isinstance(tab, str) and TAB.match(tab) else page_id[:8]}"
        payload = message.get("payload")
        if not isinstance(payload, dict):
            return None
        request = message.get("request")
        if request is not None:
            kind = request
        elif "device_id" in payload:
            kind = "rename"
        else:
            head = payload.get("head")
            kind = KINDS.get(head.get("message_type")) if isinstance(head, dict) else None
        if isinstance(payload.get("head"), dict):
            payload["head"]["driver"] = driver
        message["driver"] = driver
        if kind is not None and kind not in accounts.MAY[role]:
            article = "an" if role[0] in "aeiou" else "a"
            return f"not allowed for {article} {role}"
        return None

    def serialisable(self, snapshot):
        """The units whose state can be sent: one that cannot never keeps the others from a page."""
        fit = {}
        for unit, state in snapshot.items():
            try:
                json.dumps(state, allow_nan=False)
                fit[unit] = state
            except (ValueError, TypeError, RecursionError) as e:
                self.log(f"console: {unit} left out of a page's hello: {e}")
        return fit

    async def audit_rows(self, request):
        """The audit, newest first: JSON for the page, or CSV (?format=csv) to download."""
        if not self.audit:
            return web.Response(status=503, text="no audit store\n")
        q = request.query
        try:
            limit = int(q.get("limit", audit.MAX_ROWS))
        except ValueError:
            return web.Response(status=400, text="limit: not a number\n")
        try:
            rows = await self.loop.run_in_executor(None, functools.partial(
                self.audit.rows, unit=q.get("unit", ""), kind=q.get("kind", ""), text=q.get("q", ""), limit=limit))
        except audit.StoreError as e:
            self.log(f"console: cannot read the audit: {e}")
            return web.Response(status=500, text="cannot read the audit\n")
        if q.get("format") == "csv":
            return web.Response(text=audit.as_csv(rows), content_type="text/csv", charset="utf-8",
                                headers={"Content-Disposition": 'attachment; filename="rcunit-audit.csv"'})
        return web.json_response(rows)

    async def start_rollout(self, request):
        """An update rolled out in waves, as the admin asked: {url, manifest (its text), waves,
        units, allow_downgrade, tab}. One at a time; its progress goes to every page."""
        name, role = self.person(request)
        if role != "admin":
            return web.json_response({"error": f"not allowed for {'an' if role[0] in 'aeiou' else 'a'} {role}"},
                                     status=403)
        try:
            asked = await request.json()
        except ValueError:
            return web.json_response({"error": "not JSON"}, status=400)
        if not isinstance(asked, dict):
            return web.json_response({"error": "not a JSON object"}, status=400)
        if self.rolling:
            return web.json_response({"error": "a rollout is under way"}, status=409)
        tab = asked.get("tab")
        driver = f"{name}/{tab if isinstance(tab, str) and TAB.match(tab) else 'rollout'}"
        try:
            args = rollout.arguments(self.s, self.s["state_dir"], asked.get("url"), asked.get("manifest"),
                                     asked.get("waves"), asked.get("units"), asked.get("allow_downgrade") is True,
                                     f"reply/<ID>/{self.instance}-rollout")
        except (rollout.Refused, OSError) as e:
            self.record("command", "update", who=driver, detail=json.dumps(asked)[:MAX_COMMAND_BYTES],
                        reply="not sent: " + str(e))
            return web.json_response({"error": str(e)}, status=400)
        self.rolling = True
        run = secrets.token_hex(4)
        self.log(f"console: {driver} rolls out {args.manifest_object['version']} to {len(args.units_list)} units "
                 f"in waves {args.waves}")
        self.record("event", "rollout started", who=driver,
                    detail=f"{args.manifest_object['version']} from {args.url}, waves {args.waves}: "
                    + " ".join(args.units_list))
        for uid in args.units_list:
            self.record("command", f"update to {args.manifest_object['version']}", unit=uid, who=driver,
                        detail=args.url, page="rollout-" + run, corr=uid)
        state = None

        def told(line):
            uid, _, rest = line.partition(" ")
            if state is not None and uid in state["units"] and self.audit and (
                    rest.startswith("good") or rest.startswith("FAILED")):
                try:
                    self.audit.answered("rollout-" + run, uid, rest)
                except audit.StoreError as e:
                    self.log(f"console: rollout's outcome not kept in the audit: {e}")
            self.rollout = json.loads(json.dumps(state or {})) if state is not None else self.rollout
            self.post({"type": "rollout", "line": line, "state": self.rollout})

        def finished(final):
            self.rollout = json.loads(json.dumps(final))
            self.rolling = False
            for uid, progress in final["units"].items():
                if progress == "not sent" and self.audit:
                    try:
                        self.audit.answered("rollout-" + run, uid, "not sent: " + (final["result"] or "halted"))
                    except audit.StoreError as e:
                        self.log(f"console: rollout's outcome not kept in the audit: {e}")
            self.record("event", "rollout ended", who=driver, detail=final["result"])
            self.log(f"console: rollout of {final['version']}: {final['result']}")
            self.post({"type": "rollout", "line": "", "state": self.rollout})

        state = rollout.start(args, driver, told, finished)
        self.rollout = json.loads(json.dumps(state))
        self.post({"type": "rollout", "line": "", "state": self.rollout})
        return web.json_response({"waves": state["waves"], "version": state["version"]})

    async def history(self, request):
        """The telemetry kept of a unit (?unit=ID) or the fleet's units online (no unit), over the
        last ?span=hour or day: {"points": [[at_ms, v, i, t, rtt], ...]} (for the fleet, rtt is the count)."""
        if not self.audit:
            return web.Response(status=503, text="no store\n")
        unit, span = request.query.get("unit", ""), request.query.get("span", "hour")
        if span not in SPANS or (unit and not valid_unit_id(unit)):
            return web.Response(status=400, text="unit: a unit ID or none; span: hour or day\n")
        try:
            points = await self.loop.run_in_executor(None, self.audit.points, unit, time.time() * 1000 - SPANS[span])
        except audit.StoreError as e:
            self.log(f"console: cannot read the history: {e}")
            return web.Response(status=500, text="cannot read the history\n")
        return web.json_response({"points": points, "now": time.time() * 1000})

    async def index(self, request):
        return web.FileResponse(os.path.join(PAGE_DIR, "index.html"), headers={"Cache-Control": "no-store"})

    def app(self):
        app = web.Application(middlewares=[self.guard])
        app.router.add_get("/", self.index)
        app.router.add_get("/ws", self.websocket)
        app.router.add_get("/audit", self.audit_rows)
        app.router.add_get("/history", self.history)
        app.router.add_get("/login", self.login_page)
        app.router.add_post("/login", self.login)
        app.router.add_post("/logout", self.logout)
        app.router.add_get("/session", self.session)
        app.router.add_post("/rollout", self.start_rollout)
        app.router.add_static("/page/", PAGE_DIR)
        return app

    def open_audit(self):
        if self.s["audit_postgres"]:
            # Written by its own thread: a server that is away keeps nobody waiting, and what the
            # bridge keeps meanwhile is written once it is back.
            base = audit.PostgreSQL(self.s["audit_postgres"], self.s["audit_postgres_password"])
            self.audit = audit.Queued(base, self.s["bridge_name"], self.log)
            self.audit.forget_older(self.s["audit_days"])
            self.audit.thin(self.s["history_days"])
            self.log(f"console: audit in PostgreSQL {base.where}, shared, as {self.s['bridge_name']}")
            self.record("event", "bridge up", detail=self.instance)
            return
        path = os.path.join(self.s["state_dir"], "audit.sqlite")
        try:
            os.makedirs(self.s["state_dir"], mode=0o700, exist_ok=True)
            self.audit = audit.Store(audit.SQLite(path), self.s["bridge_name"])
            gone = self.audit.forget_older(self.s["audit_days"])
            self.audit.thin(self.s["history_days"])
        except (OSError, audit.StoreError) as e:
            # The console still serves: what an operator needs to stop a unit comes first.
            self.log(f"console: no audit: cannot open {path}: {e}")
            self.audit = None
            return
        self.log(f"console: audit in {path}" + (f" ({gone} lines older than {self.s['audit_days']} days removed)"
                                                if gone else ""))
        self.record("event", "bridge up", detail=self.instance)

    async def run(self):
        self.loop = asyncio.get_running_loop()
        os.makedirs(self.s["state_dir"], mode=0o700, exist_ok=True)
        self.key = accounts.secret(os.path.join(self.s["state_dir"], "session.key"))
        if not self.accounts():
            self.log(f"console: no account in {self.accounts_path()}: nobody can sign in; add one with "
                     "rcconsole.py --add-account NAME --role viewer|operator|admin")
        self.open_audit()
        self.client.connect_async(self.s["broker_host"], self.s["broker_port"], keepalive=10)
        self.client.loop_start()
        watcher = asyncio.ensure_future(self.watch_mqtt())
        keeper = asyncio.ensure_future(self.keep_links())
        self.port = self.s["listen_port"]
        app = self.app()
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        tls = None
        if self.s["tls_cert"]:
            tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.load_cert_chain(self.s["tls_cert"], self.s["tls_key"])
        site = web.TCPSite(runner, self.s["listen_host"], self.s["listen_port"], ssl_context=tls)
        await site.start()
        port = self.port = runner.addresses[0][1]
        host = self.s["listen_host"]
        if host in ("0.0.0.0", "::", ""):
            host = socket.getfqdn()
        shown = f"[{host}]" if ":" in host else host
        print(f"console: open {'https' if tls else 'http'}://{shown}:{port}/", flush=True)
        if not is_loopback(host) and not tls:
            print("console: listening beyond loopback without TLS (plain_http = yes): use it on a trusted network only",
                  flush=True)
        stop = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            self.loop.add_signal_handler(sig, stop.set)
        try:
            await stop.wait()
        finally:
            watcher.cancel()
            keeper.cancel()
            for ws in list(self.pages.values()):
                await ws.close()
            await runner.cleanup()
            self.client.loop_stop()
            self.client.disconnect()
            self.record("event", "bridge down", detail=self.instance)
            if self.audit:
                self.audit.close()


def add_account(settings, name, role):
    path = os.path.join(settings["state_dir"], "accounts")
    if sys.stdin.isatty():
        password = getpass.getpass(f"password for {name}: ")
        if getpass.getpass("again: ") != password:
            sys.exit("console: the passwords differ; nothing saved")
    else:
        password = sys.stdin.readline().rstrip("\n")
    try:
        accounts.add(path, name, role, password)
    except (ValueError, OSError) as e:
        sys.exit(f"console: account not saved: {e}")
    print(f"console: account {name} ({role}) saved in {path}")


def main():
    parser = argparse.ArgumentParser(description="The rcunit operator console (bridge and page).")
    parser.add_argument("--conf", default=os.environ.get(ENV_PREFIX + "CONF", os.path.join(HERE, "console.conf")),
                        help="settings file (key = value)")
    parser.add_argument("--add-account", metavar="NAME", help="add an operator (or give one a new role and "
                        "password), the password read from the terminal or the first line of the input; then end")
    parser.add_argument("--role", choices=accounts.ROLES, default="operator", help="the role of --add-account")
    args = parser.parse_args()
    try:
        settings = load_settings(args.conf, os.environ)
    except SettingsError as e:
        sys.exit(f"console: {e}")
    if args.add_account is not None:
        add_account(settings, args.add_account, args.role)
        return
    bridge = Bridge(settings)
    try:
        asyncio.run(bridge.run())
    except KeyboardInterrupt:
        pass
    except OSError as e:
        sys.exit(f"console: cannot listen on {settings['listen_host']}:{settings['listen_port']}: {e}")


if __name__ == "__main__":
    main()
