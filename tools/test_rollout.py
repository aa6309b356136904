#!/usr/bin/python3
"""rcunit-rollout against a real mosquitto and real units on the simulated board.

Environment: RCUNIT_BINARY (default build/rcunit).

A real unit takes an update to its end only under a service manager that starts it again into
its trial: that rollout, over real units under systemd, is tests/systemd/update_ota_test.cpp's.
Here, where a unit must reply "applied" and then show its trial's outcome in a way a real unit
cannot be made to at will (a status from before the request, an outcome before the reply, a
timeout at a chosen step), a stand-in (StandIn below) answers on the broker the way the unit
does: the reply on the response topic with the correlation data, then the retained status/<ID>
with the "update" object. What a unit does on its own (refusing an update it has no key for,
being offline) is shown with real units.
"""
import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import types
import unittest

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "rcunit-rollout")
BINARY = os.path.abspath(os.environ.get("RCUNIT_BINARY", os.path.join(HERE, "..", "build", "rcunit")))
PYTHON = "/usr/bin/python3"

# The tool's functions, read from its file (no .py: no bytecode kept beside it).
sys.dont_write_bytecode = True
loader = importlib.machinery.SourceFileLoader("rcunit_rollout", TOOL)
rollout = types.ModuleType("rcunit_rollout")
rollout.__file__ = TOOL
loader.exec_module(rollout)

VERSION = "1.2.0"
MANIFEST = {"name": "rcunit", "version": VERSION, "architecture": "amd64", "sha256": "0123456789abcdef" * 4,
            "signature": "QUJD" * 21 + "QQ=="}
URL = f"https://updates.example/rcunit_{VERSION}_amd64.deb"
REAL = "AB0101CDEFGHIJ"  # a car, run by the real program


from testlib import free_port, listening, no_delay, stop, wait_for  # noqa: E402


def client(port, name, user=None, password=None):
    c = no_delay(mqtt.Client(client_id=f"rollout-test-{name}-{os.urandom(3).hex()}", protocol=mqtt.MQTTv5))
    if user:
        c.username_pw_set(user, password)
    connected = threading.Event()
    c.on_connect = lambda *a: connected.set()
    c.connect("127.0.0.1", port)
    c.loop_start()
    if not connected.wait(10):
        raise AssertionError(f"{name} did not connect")
    return c


class Broker:
    """mosquitto on a free loopback port; with users, only they may connect."""

    def __init__(self, root, users=None, persistent=False):
        self.port = free_port()
        conf = self.conf = os.path.join(root, f"mosquitto-{self.port}.conf")
        lines = [f"listener {self.port} 127.0.0.1", "set_tcp_nodelay true"]
        if persistent:  # sessions and retained messages kept across a restart
            lines += ["persistence true", f"persistence_location {root}/"]
        else:
            lines.append("persistence false")
        if users:
            passwords = os.path.join(root, f"passwords-{self.port}")
            for n, (user, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if n == 0 else []) + [passwords, user, password],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines.append("allow_anonymous true")
        if os.getuid() == 0:
            lines.append("user root")  # else it drops to a user who cannot read the temp dir
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: listening(self.port), 10, "mosquitto")
        except AssertionError:
            stop(self.proc)
            raise

    def close(self):
        stop(self.proc)


class RealUnit:
    """The real program on the simulated board, without update_public_key."""

    def __init__(self, root, device_id, broker_port):
        self.id = device_id
        self.base = os.path.join(root, device_id)
        os.makedirs(self.base)
        for name, text in (("Deviceld.txt", device_id), ("version.conf", "1.0.0-test"), ("thermal", "45200")):
            with open(os.path.join(self.base, name), "w") as f:
                f.write(text + "\n")
        shims = os.path.join(self.base, "bin")
        os.mkdir(shims)
        with open(os.path.join(shims, "pkill"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(shims, "pkill"), 0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith("RCUNIT_")}
        env.update({
            "PATH": shims + ":" + env.get("PATH", "/usr/bin:/bin"),
            "RCUNIT_BASE_DIR": self.base,
            "RCUNIT_BROKER_HOST": "127.0.0.1",
            "RCUNIT_BROKER_PORT": str(broker_port),
            "RCUNIT_STARTUP_PAUSE_S": "0",
            "RCUNIT_MQTT_START_DELAY_S": "0",
            "RCUNIT_COMMAND_QUIET_S": "0",
            "RCUNIT_REPORT_FIRST_S": "0",
            "RCUNIT_REBOOT_COMMAND": "true",
            "RCUNIT_BROWSER": "/bin/true",
            "RCUNIT_CONFIG_URL": "http://127.0.0.1:1",
            "RCUNIT_HTTP_CONNECT_TIMEOUT_S": "2",
            "RCUNIT_HTTP_TIMEOUT_S": "5",
            "RCUNIT_THERMAL_FILE": os.path.join(self.base, "thermal"),
            "RCUNIT_SIM_TRACE": os.path.join(self.base, "trace.vcd"),
            "RCUNIT_DESKTOP_USER": "root" if os.getuid() == 0 else os.environ.get("USER", ""),
        })
        self.err = open(os.path.join(self.base, "stderr"), "a")
        self.proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=self.err)
        try:
            wait_for(lambda: "Connected to broker" in self.log(), 30, f"{device_id} to connect")
        except AssertionError:
            self.close()
            raise

    def log(self):
        path = os.path.join(self.base, "log", "log.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        stop(self.proc)
        self.err.close()


class StandIn:
    """Answers update requests for one ID as the unit is to, where the real program cannot yet:
    the reply on the request's response topic with its correlation data, then its retained status
    with the "update" object. `script`: the reply's (result, code, reason), then the updates the
    status shows in order; before the last one it waits for `gate` (an Event), when given."""

    def __init__(self, port, device_id, script, running="1.0.0", gate=None, **login):
        self.id, self.script, self.gate = device_id, script, gate
        self.requests = []
        self.c = client(port, "standin", **login)
        self.status = {"status": "online", "id": device_id, "model": "0101", "version": running,
                       "estop": False, "control": True}
        self.publish_status()
        subscribed = threading.Event()
        self.c.on_subscribe = lambda *a: subscribed.set()
        self.c.on_message = self.on_request
        self.c.subscribe(f"app2dev/{device_id}/control/update", 1)
        if not subscribed.wait(10):
            raise AssertionError("the stand-in did not subscribe")

    def publish_status(self, update=None):
        if update is not None:
            self.status["update"] = dict(update, version=VERSION)
        # Waited for, so that what a test set up is at the broker before the tool subscribes.
        self.c.publish(f"status/{self.id}", json.dumps(self.status), qos=1, retain=True).wait_for_publish(10)

    def on_request(self, c, userdata, msg):
        if not msg.properties or not hasattr(msg.properties, "ResponseTopic"):
            return  # a test's marker, not a request
        self.requests.append(msg)
        threading.Thread(target=self.answer, args=(msg,), daemon=True).start()

    def answer(self, msg):
        reply, *updates = self.script
        if reply is None:
            return  # silent: as a unit that never got the request
        props = Properties(PacketTypes.PUBLISH)
        props.CorrelationData = msg.properties.CorrelationData
        result, code, reason = reply
        text = {"result": result, "code": code}
        if reason:
            text["reason"] = reason
        for n, update in enumerate(updates):
            if n == len(updates) - 1 and self.gate is not None:
                self.gate.wait(60)
            if update.get("step") == "trial":  # the reply comes at the switch, before the trial
                self.c.publish(msg.properties.ResponseTopic, json.dumps(text), qos=1, properties=props)
                reply = None
            self.publish_status(update)
        if reply is not None:
            self.c.publish(msg.properties.ResponseTopic, json.dumps(text), qos=1, properties=props)

    def close(self):
        # The retained status goes with the stand-in.
        self.c.publish(f"status/{self.id}", b"", qos=1, retain=True).wait_for_publish(10)
        self.c.loop_stop()
        self.c.disconnect()


APPLIED = ("applied", 0, "")
STEPS = [{"step": s, "result": "", "reason": ""} for s in ("downloading", "checking", "unpacking", "switching")]
TRIAL = {"step": "trial", "result": "", "reason": ""}
GOOD = STEPS + [TRIAL, {"step": "done", "result": "good", "reason": ""}]


def rolled_back(reason):
    return STEPS + [TRIAL, {"step": "done", "result": "rolled back", "reason": reason}]


class Recorder:
    """Every message on the topics given, as a subscriber of the broker sees them, in order."""

    def __init__(self, port, topics):
        self.messages = []
        self.lock = threading.Lock()
        self.c = client(port, "recorder")
        subscribed = threading.Event()
        self.c.on_subscribe = lambda *a: subscribed.set()
        self.c.on_message = self.on_message
        self.c.subscribe([(t, 1) for t in topics])
        if not subscribed.wait(10):
            raise AssertionError("the recorder did not subscribe")

    def on_message(self, c, userdata, msg):
        with self.lock:
            self.messages.append(msg)

    def on(self, topic):
        with self.lock:
            return [m for m in self.messages if m.topic == topic]

    def topics(self):
        with self.lock:
            return [m.topic for m in self.messages]

    def only_markers(self, topics):
        """Publishes a marker on each topic after everything before it; true once all have come
        back, and the topics then held nothing else. What the tool published before it ended
        reached the broker first (QoS 1: acknowledged), so it would have come before the markers."""
        marker = "marker-" + os.urandom(4).hex()
        for t in topics:
            self.c.publish(t, marker, qos=1).wait_for_publish(10)
        wait_for(lambda: all(any(m.payload == marker.encode() for m in self.on(t)) for t in topics), 10, "the markers")
        return {t: [m.payload.decode() for m in self.on(t) if m.payload != marker.encode()] for t in topics}

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


class Run:
    """The tool as a process, its output read as it comes; ended with the test."""

    def __init__(self, test, args):
        self.proc = subprocess.Popen([PYTHON, TOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.close)
        self.lines, self.err = [], []
        self.readers = [threading.Thread(target=self.read, args=(self.proc.stdout, self.lines), daemon=True),
                        threading.Thread(target=self.read, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self.readers:
            r.start()

    @staticmethod
    def read(stream, into):
        for line in stream:
            into.append(line.rstrip("\n"))

    def finish(self, seconds=120):
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError("the rollout did not end: " + "\n".join(self.lines))
        for r in self.readers:
            r.join(10)
        return self.proc.returncode

    def close(self):
        stop(self.proc)
        for r in self.readers:
            r.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def saw(self, text):
        return any(text in line for line in list(self.lines))

    def index(self, text):
        return next(i for i, line in enumerate(self.lines) if text in line)

    def output(self):
        return "\n".join(self.lines + self.err)


def sid(n):
    """A stand-in's ID: 14 characters, the n-th of the list."""
    return f"SI0101RLOUT{n:03d}"


class Fixture(unittest.TestCase):
    """A broker, a manifest file and the stand-ins and recorders each test makes."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="rcunit-rollout-test-")
        try:
            cls.broker = Broker(cls.root)
        except BaseException:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise
        cls.manifest = os.path.join(cls.root, "manifest.json")
        with open(cls.manifest, "w") as f:
            json.dump(MANIFEST, f)

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def args(self, waves, ids, *more, timeout=60, broker_port=None):
        return ["--broker", f"127.0.0.1:{broker_port or self.broker.port}", "--url", URL, "--manifest", self.manifest,
                "--waves", waves, "--timeout-s", str(timeout)] + list(more) + list(ids)

    def stand_in(self, device_id, script, **kw):
        s = StandIn(self.broker.port, device_id, script, **kw)
        self.addCleanup(s.close)
        return s

    def recorder(self, topics):
        r = Recorder(self.broker.port, topics)
        self.addCleanup(r.close)
        return r

    def assert_untouched(self, recorder, ids):
        topics = [f"app2dev/{i}/control/update" for i in ids]
        self.assertEqual(recorder.only_markers(topics), {t: [] for t in topics})


class WavesTest(unittest.TestCase):
    def test_split(self):
        cases = [  # (units, --waves, sizes of the waves)
            (5, "1,1,3", [1, 1, 3]),
            (5, "1,10%,100%", [1, 1, 3]),
            (20, "1,10%,100%", [1, 2, 17]),
            (100, "33.3%,100%", [34, 66]),
            (10, "50%,50%", [5, 5]),
            (5, "1,1", [1, 4]),           # the last wave takes the rest
            (10, "100%,1", [10]),         # so does 100%; nothing is left after it
            (7, "2", [7]),
            # Lists shorter than the waves: the waves that find no unit are left out.
            (2, "1,10%,100%", [1, 1]),
            (1, "1,10%,100%", [1]),
            (3, "5,5", [3]),
            (3, "1,1,1,1,1", [1, 1, 1]),
        ]
        for count, text, sizes in cases:
            with self.subTest(units=count, waves=text):
                units = [sid(n) for n in range(count)]
                waves = rollout.split_waves(units, rollout.parse_waves(text))
                self.assertEqual([len(w) for w in waves], sizes)
                self.assertEqual(sum(waves, []), units)  # each unit once, in list order

    def test_refused(self):
        for text in ["", "0", "0%", "101%", "-1", "x", "1,,2", "1.5", "%", "1;2"]:
            with self.subTest(waves=text):
                with self.assertRaises(rollout.BadArguments) as e:
                    rollout.parse_waves(text)
                self.assertIn("--waves", str(e.exception))


class RolloutTest(Fixture):
    def test_waves_in_order_each_unit_once_with_the_request_as_designed(self):
        ids = [sid(n) for n in range(5)]
        # Wave 3's units show their outcome only once all three have their request: the wave's
        # requests go out together, not one after another.
        third = threading.Event()
        units = [self.stand_in(i, [APPLIED] + GOOD, gate=third if n >= 2 else None) for n, i in enumerate(ids)]
        recorder = self.recorder([f"app2dev/{i}/control/update" for i in ids] + [f"status/{i}" for i in ids])
        run = Run(self, self.args("1,1,3", ids))
        wait_for(lambda: all(u.requests for u in units[2:]) or run.proc.poll() is not None, 60, "wave 3's requests")
        third.set()
        self.assertEqual(run.finish(), 0, run.output())

        self.assertEqual([line for line in run.lines if line.startswith("wave")],
                         ["wave 1 of 3: 1 unit", "wave 2 of 3: 1 unit", "wave 3 of 3: 3 units"])
        for i in ids:
            mine = [line.split(" ", 1)[1] for line in run.lines if line.startswith(i + " ")]
            self.assertEqual(mine, ["sent", "downloading", "checking", "unpacking", "switching", "applied", "trial",
                                    "good " + VERSION], i)
        self.assertEqual(run.lines[-1], f"done: 5 units good on {VERSION}")
        # Each wave's requests reached the broker only after the wave before had its outcomes.
        seen = recorder.topics()
        requested = {i: seen.index(f"app2dev/{i}/control/update") for i in ids}
        good_at = {i: next(n for n, m in enumerate(recorder.messages) if m.topic == f"status/{i}"
                           and json.loads(m.payload).get("update", {}).get("result") == "good") for i in ids}
        self.assertLess(good_at[ids[0]], requested[ids[1]])
        self.assertLess(good_at[ids[1]], min(requested[i] for i in ids[2:]))
        for u in units:
            self.assertEqual(len(u.requests), 1, u.id)
            m = u.requests[0]
            self.assertEqual(m.qos, 1)
            self.assertEqual(m.properties.ResponseTopic, f"reply/{u.id}/rollout")
            self.assertTrue(m.properties.CorrelationData)
            self.assertEqual(json.loads(m.payload), {"head": {"driver": "rollout"},
                                                     "body": {"url": URL, "manifest": MANIFEST, "allow_downgrade": False}})

    def test_options(self):
        units = [self.stand_in(i, [APPLIED] + GOOD) for i in (sid(0), sid(1))]
        listed = os.path.join(self.root, "units.txt")
        with open(listed, "w") as f:
            f.write(f"# after the ones named\n\n  {sid(1)}\n")
        run = Run(self, self.args("1,1", [sid(0)], "--units", listed, "--allow-downgrade",
                                  "--reply-prefix", "reply/<ID>/fleet-7"))
        self.assertEqual(run.finish(), 0, run.output())
        self.assertLess(run.index(f"{sid(0)} good"), run.index("wave 2 of 2"))
        self.assertLess(run.index("wave 2 of 2"), run.index(f"{sid(1)} sent"))
        for u in units:
            self.assertTrue(json.loads(u.requests[0].payload)["body"]["allow_downgrade"])
            self.assertEqual(u.requests[0].properties.ResponseTopic, f"reply/{u.id}/fleet-7")

    def test_outcomes(self):
        cases = [  # (what, the stand-in's script, the version it runs, exit status, its line)
            ("good", [APPLIED] + GOOD, "1.0.0", 0, f"good {VERSION}"),
            ("rolled back", [APPLIED] + rolled_back("trial failed: the power monitor does not answer"), "1.0.0", 1,
             "FAILED rolled back: trial failed: the power monitor does not answer"),
            ("rolled back by signal", [APPLIED] + rolled_back("killed by signal 9"), "1.0.0", 1,
             "FAILED rolled back: killed by signal 9"),
            ("refused", [("refused", 64, "the unit is not at rest")], "1.0.0", 1, "FAILED 64 refused: the unit is not at rest"),
            ("download failed", [("refused", 66, "HTTP status 404")] , "1.0.0", 1, "FAILED 66 refused: HTTP status 404"),
            ("already running", [("refused", 63, f"already running {VERSION}")], VERSION, 0,
             f"good {VERSION} (already running it)"),
            ("newer running", [("refused", 63, "older than 2.0.0")], "2.0.0", 1, "FAILED 63 refused: older than 2.0.0"),
            ("no reply", [None], "1.0.0", 1, "FAILED timed out: no reply within 3 s"),
            ("stuck in its trial", [APPLIED] + STEPS + [TRIAL], "1.0.0", 1,
             "FAILED timed out: no outcome within 3 s (last step: trial)"),
        ]
        for what, script, running, status, line in cases:
            with self.subTest(what):
                first = StandIn(self.broker.port, sid(0), script, running=running)
                second = StandIn(self.broker.port, sid(1), [APPLIED] + GOOD)
                try:
                    recorder = Recorder(self.broker.port, [f"app2dev/{sid(1)}/control/update"])
                    try:
                        timeout = 3 if "timed out" in line else 60
                        run = Run(self, self.args("1,1", [sid(0), sid(1)], timeout=timeout))
                        self.assertEqual(run.finish(), status, run.output())
                        self.assertIn(f"{sid(0)} {line}", run.lines)
                        if status:
                            # The next wave never starts.
                            self.assertIn(f"halted: {sid(0)} failed: {line[len('FAILED '):]}", run.lines)
                            self.assertEqual(run.lines[-1], "1 unit not sent the update")
                            self.assertEqual(recorder.only_markers([f"app2dev/{sid(1)}/control/update"]),
                                             {f"app2dev/{sid(1)}/control/update": []})
                        else:
                            self.assertIn(f"{sid(1)} good {VERSION}", run.lines)
                    finally:
                        recorder.close()
                finally:
                    first.close()
                    second.close()

    def test_a_status_from_before_the_request_is_not_its_outcome(self):
        # The retained status of an earlier rollout of the same version, rolled back then.
        unit = self.stand_in(sid(0), [APPLIED] + GOOD)
        unit.publish_status(rolled_back("exit status 3")[-1])
        run = Run(self, self.args("1", [sid(0)]))
        self.assertEqual(run.finish(), 0, run.output())
        self.assertIn(f"{sid(0)} good {VERSION}", run.lines)


class RealUnitTest(Fixture):
    """With the real program: without update_public_key it refuses every update."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.unit = RealUnit(cls.root, REAL, cls.broker.port)
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.unit.close()
        super().tearDownClass()

    def reply(self, recorder):
        """The real unit's reply to the rollout, as the broker carried it."""
        replies = wait_for(lambda: recorder.on(f"reply/{REAL}/rollout"), 10, "the unit's reply")
        self.assertEqual(len(replies), 1)
        data = json.loads(replies[0].payload)
        self.assertEqual((data.get("result"), data.get("code")), ("refused", 60), data)
        return data

    def test_a_refusal_in_wave_2_halts_before_wave_3(self):
        first = self.stand_in(sid(0), [APPLIED] + GOOD)
        later = [sid(n) for n in (2, 3, 4)]  # wave 3: never asked (no unit needed behind them)
        recorder = self.recorder([f"reply/{REAL}/#"] + [f"app2dev/{i}/control/update" for i in later])
        run = Run(self, self.args("1,1,3", [sid(0), REAL] + later))
        self.assertEqual(run.finish(), 1, run.output())
        # A unit without update_public_key refuses with 60; the tool shows its code and reason.
        reply = self.reply(recorder)
        why = f"{reply['code']} {reply['result']}: {reply['reason']}"
        self.assertEqual(len(first.requests), 1)
        self.assertIn(f"{sid(0)} good {VERSION}", run.lines)
        self.assertIn(f"{REAL} FAILED {why}", run.lines)
        self.assertEqual(run.lines[-2:], [f"halted: {REAL} failed: {why}", "3 units not sent the update"])
        self.assertFalse(any(line.startswith("wave 3") for line in run.lines))
        self.assert_untouched(recorder, later)

    def test_the_wave_in_flight_finishes_before_the_halt(self):
        # The stand-in's outcome comes only after the real unit's refusal was shown.
        held = threading.Event()
        other = self.stand_in(sid(1), [APPLIED] + GOOD, gate=held)
        recorder = self.recorder([f"reply/{REAL}/#", f"app2dev/{sid(2)}/control/update"])
        run = Run(self, self.args("2,1", [REAL, sid(1), sid(2)]))
        wait_for(lambda: run.saw(f"{REAL} FAILED") or run.proc.poll() is not None, 60, "the refusal")
        held.set()
        self.assertEqual(run.finish(), 1, run.output())
        self.reply(recorder)
        self.assertEqual(len(other.requests), 1)
        self.assertLess(run.index(f"{REAL} FAILED"), run.index(f"{sid(1)} good {VERSION}"))
        self.assertLess(run.index(f"{sid(1)} good {VERSION}"), run.index(f"halted: {REAL} failed"))
        self.assertFalse(run.saw(f"halted: {sid(1)}"))
        self.assert_untouched(recorder, [sid(2)])

    def test_an_offline_unit_times_out(self):
        offline = "AB0101OFFLINE0"  # no program runs under this ID
        recorder = self.recorder([f"app2dev/{REAL}/control/update"])
        run = Run(self, self.args("1,1", [offline, REAL], timeout=2))
        self.assertEqual(run.finish(), 1, run.output())
        self.assertIn(f"{offline} FAILED timed out: no reply within 2 s", run.lines)
        self.assert_untouched(recorder, [REAL])


class ArgumentsTest(Fixture):
    def test_refused_before_anything_is_sent(self):
        def manifest(name, content):
            path = os.path.join(self.root, name)
            with open(path, "w") as f:
                f.write(content if isinstance(content, str) else json.dumps(content))
            return path

        def without(key):
            return {k: v for k, v in MANIFEST.items() if k != key}

        password = os.path.join(self.root, "password")
        with open(password, "w") as f:
            f.write("s3cret-word\n")
        os.chmod(password, 0o600)
        units = manifest("units", f"# the first wave\n{sid(0)}\n\nnot-an-id\n")
        base = ["--broker", f"127.0.0.1:{self.broker.port}", "--url", URL, "--waves", "1"]
        good = base + ["--manifest", self.manifest]
        cases = [  # (arguments, words the message holds)
            (good, "no units"),
            (good + [sid(0), "short"], "'short' is not a unit ID"),
            (good + [sid(0), sid(0)], f"{sid(0)} is named twice"),
            (good + ["--units", units], f"{units}:4: 'not-an-id' is not a unit ID"),
            (good + ["--units", "/nonexistent/units", sid(0)], "--units: /nonexistent/units cannot be read"),
            (["--url", URL, "--manifest", self.manifest, "--waves", "1", sid(0)], "--broker"),
            (base + [sid(0)], "--manifest"),
            (["--broker", "127.0.0.1", "--manifest", self.manifest, "--waves", "1", sid(0)], "--url"),
            (["--broker", "127.0.0.1", "--url", URL, "--manifest", self.manifest, sid(0)], "--waves"),
            (["--broker", "127.0.0.1", "--url", URL, "--manifest", self.manifest, "--waves", "1,0", sid(0)], "--waves: '0'"),
            (good + ["--broker", "127.0.0.1:99999", sid(0)], "--broker"),
            (good + ["--broker", "127.0.0.1:x", sid(0)], "--broker: 'x' is not a port number"),
            (good + ["--url", "ftp://host/rcunit.deb", sid(0)], "--url: 'ftp://host/rcunit.deb'"),
            (good + ["--url", "rcunit.deb", sid(0)], "--url"),
            (good + ["--url", "https://host:x/rcunit.deb", sid(0)], "--url"),
            (good + ["--timeout-s", "0", sid(0)], "--timeout-s"),
            (good + ["--timeout-s", "soon", sid(0)], "--timeout-s"),
            (good + ["--reply-prefix", "reply/+/rollout", sid(0)], "--reply-prefix"),
            (good + ["--password-file", password, sid(0)], "--password-file needs --user"),
            (good + ["--user", "u", "--password-file", "/nonexistent/pw", sid(0)], "--password-file: /nonexistent/pw"),
            (good + ["--cafile", "/nonexistent/ca.pem", sid(0)], "--cafile"),
            (good + ["--password", "s3cret-word", sid(0)], "--password-file"),
            (good + ["--password=s3cret-word", sid(0)], "--password-file"),
            (good + ["--pass", "s3cret-word", sid(0)], "--pass"),  # no abbreviation stands for --password-file
            (good + ["--colour", sid(0)], "--colour"),
            # The manifest, as the unit reads its form, before anything is sent.
            (base + ["--manifest", "/nonexistent/manifest.json", sid(0)], "/nonexistent/manifest.json cannot be read"),
            (base + ["--manifest", manifest("m1", "{not json"), sid(0)], "is not JSON"),
            (base + ["--manifest", manifest("m2", [MANIFEST]), sid(0)], "does not hold a JSON object"),
            (base + ["--manifest", manifest("m3", without("signature")), sid(0)], "signature is missing"),
            (base + ["--manifest", manifest("m4", without("name")), sid(0)], "name is missing"),
            (base + ["--manifest", manifest("m5", dict(MANIFEST, version=120)), sid(0)], "version is not a text"),
            (base + ["--manifest", manifest("m6", dict(MANIFEST, version="v1.2")), sid(0)], "version is not a version"),
            (base + ["--manifest", manifest("m7", dict(MANIFEST, sha256="AB" * 32)), sid(0)], "sha256 is not 64 lower-case"),
            (base + ["--manifest", manifest("m8", dict(MANIFEST, sha256="ab" * 31)), sid(0)], "sha256 is not 64 lower-case"),
            (base + ["--manifest", manifest("m9", dict(MANIFEST, signature="QUJD" * 22)), sid(0)], "signature is not the base64"),
            (base + ["--manifest", manifest("m10", dict(MANIFEST, architecture="amd64\n")), sid(0)], "architecture is not a text"),
            (base + ["--manifest", manifest("m11", dict(MANIFEST, name="")), sid(0)], "name is not a text"),
        ]
        recorder = self.recorder(["app2dev/#"])
        for args, words in cases:
            with self.subTest(args=args[len(base):] if args[:len(base)] == base else args):
                run = Run(self, args)
                self.assertEqual(run.finish(), 2, run.output())
                self.assertEqual(run.lines, [])
                self.assertTrue(run.err and run.err[-1].startswith("rcunit-rollout: "), run.err)
                self.assertIn(words, run.err[-1])
                self.assertNotIn("s3cret-word", run.output())
        self.assertEqual(recorder.only_markers([f"app2dev/{sid(0)}/control/update"]),
                         {f"app2dev/{sid(0)}/control/update": []})
        self.assertEqual([t for t in recorder.topics() if t != f"app2dev/{sid(0)}/control/update"], [])


class BrokerRestartTest(unittest.TestCase):
    def test_the_rollout_goes_on_after_the_broker_comes_back(self):
        root = tempfile.mkdtemp(prefix="rcunit-rollout-restart-")
        self.addCleanup(shutil.rmtree, root, True)
        broker = Broker(root, persistent=True)
        self.addCleanup(broker.close)
        manifest = os.path.join(root, "manifest.json")
        with open(manifest, "w") as f:
            json.dump(MANIFEST, f)
        held = threading.Event()
        unit = StandIn(broker.port, sid(0), [APPLIED] + GOOD, gate=held)
        self.addCleanup(unit.close)
        run = Run(self, ["--broker", f"127.0.0.1:{broker.port}", "--url", URL, "--manifest", manifest,
                         "--waves", "1", "--timeout-s", "120", sid(0)])
        wait_for(lambda: run.saw(f"{sid(0)} trial") or run.proc.poll() is not None, 60, "the trial")
        broker.close()
        wait_for(lambda: run.saw("lost; reconnecting") or run.proc.poll() is not None, 30, "the loss seen")
        broker.start()
        wait_for(lambda: run.saw("again") or run.proc.poll() is not None, 60, "the tool back")
        held.set()  # the outcome comes only once both are back
        self.assertEqual(run.finish(), 0, run.output())
        self.assertEqual(run.lines[-1], f"done: 1 unit good on {VERSION}")


class NoBrokerTest(unittest.TestCase):
    def test_no_broker_is_a_failure_not_bad_arguments(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump(MANIFEST, f)
            f.flush()
            run = Run(self, ["--broker", f"127.0.0.1:{free_port()}", "--url", URL, "--manifest", f.name,
                             "--waves", "1", sid(0)])
            self.assertEqual(run.finish(), 1, run.output())
        self.assertEqual(run.lines, [])
        self.assertIn("cannot connect to broker 127.0.0.1:", run.err[-1])


class LoginTest(unittest.TestCase):
    def test_password_from_its_file_only(self):
        root = tempfile.mkdtemp(prefix="rcunit-rollout-login-")
        self.addCleanup(shutil.rmtree, root, True)
        broker = Broker(root, users={"rollout": "right-word", "standin": "its-word"})
        self.addCleanup(broker.close)
        unit = StandIn(broker.port, sid(0), [APPLIED] + GOOD, user="standin", password="its-word")
        self.addCleanup(unit.close)
        manifest = os.path.join(root, "manifest.json")
        with open(manifest, "w") as f:
            json.dump(MANIFEST, f)
        for word, status, says in [("wrong-word", 1, "refused the connection"), ("right-word", 0, f"good {VERSION}")]:
            with self.subTest(word=word):
                path = os.path.join(root, "pw-" + word)
                with open(path, "w") as f:
                    f.write(word + "\n")
                os.chmod(path, 0o600)
                run = Run(self, ["--broker", f"127.0.0.1:{broker.port}", "--user", "rollout", "--password-file", path,
                           "--url", URL, "--manifest", manifest, "--waves", "1", sid(0)])
                self.assertEqual(run.finish(), status, run.output())
                self.assertIn(says, run.output())
                self.assertNotIn(word, run.output())

    def test_a_password_file_others_may_read_is_warned_of(self):
        root = tempfile.mkdtemp(prefix="rcunit-rollout-login-")
        self.addCleanup(shutil.rmtree, root, True)
        path = os.path.join(root, "pw")
        with open(path, "w") as f:
            f.write("a-word\n")
        for mode, warned in [(0o644, True), (0o600, False)]:
            with self.subTest(mode=oct(mode)):
                os.chmod(path, mode)
                # Refused afterwards for want of units: the warning comes while the file is read.
                run = Run(self, ["--broker", "127.0.0.1", "--user", "u", "--password-file", path, "--url", URL,
                           "--manifest", "/nonexistent", "--waves", "1"])
                self.assertEqual(run.finish(), 2)
                self.assertEqual(any(f"chmod 600 {path}" in line for line in run.err), warned, run.err)


if __name__ == "__main__":
    unittest.main()
