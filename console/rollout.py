"""An update rolled out to units in waves, from the console: tools/rcunit-rollout's own rules
(its arguments' checks, its waves, its wait for each unit's reply and then its trial's outcome,
the halt at the first failure), run on a thread of the bridge with the progress told to the pages.
"""
import importlib.machinery
import json
import math
import os
import re
import socket
import tempfile
import threading
import types

from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "rcunit-rollout")
TIMEOUT_S = 600  # the longest a wave may take, as the tool's default
MAX_MANIFEST_BYTES = 4096


def load_tool():
    """The rollout tool as a module (a Python file without .py); None where it is not installed."""
    if not os.path.isfile(TOOL):
        return None
    loader = importlib.machinery.SourceFileLoader("rcunit_rollout", TOOL)
    module = types.ModuleType("rcunit_rollout")
    module.__file__ = TOOL
    loader.exec_module(module)
    return module


tool = load_tool()


class Refused(Exception):
    pass


def arguments(settings, state_dir, url, manifest_text, waves, ids, allow_downgrade, reply_prefix):
    """The tool's arguments for what the admin gave, checked by the tool's own parser."""
    if tool is None:
        raise Refused(f"no rollout tool at {TOOL}")
    if not isinstance(manifest_text, str) or len(manifest_text.encode()) > MAX_MANIFEST_BYTES:
        raise Refused(f"the manifest: not a text of at most {MAX_MANIFEST_BYTES} bytes")
    for name, value in (("the URL", url), ("the waves", waves)):
        if not isinstance(value, str) or not value or value.startswith("-"):
            raise Refused(f"{name}: missing")
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        raise Refused("the units: not a list of IDs")
    host = settings["broker_host"]
    argv = ["--broker", (f"[{host}]" if ":" in host else host) + f":{settings['broker_port']}", "--url", url,
            "--waves", waves, "--reply-prefix", reply_prefix, "--timeout-s", str(TIMEOUT_S)]
    if settings["broker_user"]:
        argv += ["--user", settings["broker_user"]]
    if settings["broker_cafile"]:
        argv += ["--cafile", settings["broker_cafile"]]
    if allow_downgrade:
        argv.append("--allow-downgrade")
    fd, path = tempfile.mkstemp(prefix="manifest-", suffix=".json", dir=state_dir)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(manifest_text)
        # "--" so that no ID is read as an option.
        a = tool.parse_arguments(argv + ["--manifest", path, "--"] + ids)
    except tool.BadArguments as e:
        raise Refused(str(e).replace("--manifest: " + path + ": ", "the manifest: ")
                      .replace("--manifest: " + path, "the manifest"))
    finally:
        os.unlink(path)
    a.password = settings["broker_password"] or None
    return a


WAVE = re.compile(r"^wave (\d+) of (\d+): ")


class Progress:
    """The tool's output, a line at a time, as the state the pages show."""

    def __init__(self, state, told):
        self.state, self.told, self.part = state, told, ""

    def write(self, text):
        self.part += text
        while "\n" in self.part:
            line, self.part = self.part.split("\n", 1)
            self.line(line)

    def flush(self):
        pass

    def line(self, line):
        s = self.state
        s["lines"].append(line)
        del s["lines"][:-200]
        m = WAVE.match(line)
        if m:
            s["wave"] = int(m.group(1))
        uid, _, rest = line.partition(" ")
        if uid in s["units"] and rest:
            s["units"][uid] = rest
        if line.startswith("halted: ") or line.startswith("done: "):
            s["result"] = line
        self.told(line)


class BridgeRollout(tool.Rollout if tool else object):
    """The tool's rollout, with head.driver the admin's who asked for it."""

    def __init__(self, args, out, driver):
        super().__init__(args, out)
        self.driver = driver

    def on_connect(self, client, userdata, flags, rc, properties=None):
        if rc == 0:
            try:
                sock = client.socket()
                if sock is not None:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass  # a request goes out all the same, a little later
        super().on_connect(client, userdata, flags, rc, properties)

    def request(self, u):
        payload = json.dumps({"head": {"driver": self.driver},
                              "body": {"url": self.a.url, "manifest": self.a.manifest_object,
                                       "allow_downgrade": bool(self.a.allow_downgrade)}},
                             separators=(",", ":"))
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = u.reply_topic
        props.CorrelationData = f"{self.run}/{u.id}".encode()
        props.MessageExpiryInterval = max(1, math.ceil(self.a.timeout_s))
        return self.client.publish(tool.CONTROL_TOPIC.replace("<ID>", u.id), payload, qos=1, properties=props)


def start(args, driver, told, finished):
    """Runs the rollout on a thread of its own; returns its state (updated as it goes):
    waves (the IDs of each), units (ID -> its last progress), lines, wave, result."""
    waves = tool.split_waves(args.units_list, args.wave_sizes)
    state = {"version": args.manifest_object["version"], "url": args.url, "by": driver, "waves": waves,
             "units": {uid: "waiting" for uid in args.units_list}, "lines": [], "wave": 0, "result": "",
             "running": True}
    out = Progress(state, told)

    def run():
        r = BridgeRollout(args, out, driver)
        try:
            why = r.connect()
            if why:
                out.line("halted: " + why)
            else:
                try:
                    r.roll_out(waves)
                finally:
                    r.close()
        except Exception as e:  # the bridge serves on whatever a rollout met
            out.line(f"halted: {type(e).__name__}: {e}")
        finally:
            for uid, progress in state["units"].items():
                if progress == "waiting":  # a later wave's unit, after the halt
                    state["units"][uid] = "not sent"
            state["running"] = False
            finished(state)

    threading.Thread(target=run, name="rollout", daemon=True).start()
    return state
