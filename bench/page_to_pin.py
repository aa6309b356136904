#!/usr/bin/python3
"""Page to pin through the console: headless Chromium presses ArrowUp on the unit's view, and the
bench times each press from the page's keydown handler to the change of the throttle pin in the
unit's trace; the floor is the page's WebSocket round trip to the bridge. A bench: it asserts
nothing, prints one table, and ends and removes everything it started.

    make bench-console BENCH_CONSOLE_ARGS='--presses 1000'
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from testlib import clean_env, free_port, listening, no_delay, private_chromium, stop, wait_for  # noqa: E402

UNIT_ID = "AB0101PAGEBNCH"  # a car 0101
THROTTLE, REST = 21, 75
NAME, PASSWORD = "bench", "bench " + os.urandom(6).hex()

# Injected into the page after it connected: the time the keydown reached the page (a capture
# listener on window runs before the page's own listener on document) and every frame the page
# sends, with its drive command's seq, on the page's clock (performance.now(), ms).
HOOKS = """
window.__bench = {down: [], sent: []};
window.addEventListener('keydown', ev => {
  if (ev.code === 'ArrowUp' && !ev.repeat) window.__bench.down.push([performance.now(), ev.timeStamp]);
}, true);
const realSend = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) {
  const t = performance.now();
  realSend.call(this, data);
  try {
    const m = JSON.parse(data), head = m.payload && m.payload.head;
    if (head && head.message_type === 3) window.__bench.sent.push([t, performance.now(), head.seq, m.payload.body.pwm_ctrl.val]);
  } catch (e) { /* not ours to judge */ }
};
"""

# The page's clock against the wall clock: Date.now() ticks each millisecond of CLOCK_REALTIME;
# the performance.now() just after a tick names that millisecond on the page's clock.
CALIBRATE = """
const done = arguments[arguments.length - 1], offsets = [];
let last = Date.now();
(function spin() {
  const until = performance.now() + 40;
  while (performance.now() < until) {
    const d = Date.now(), p = performance.now();
    if (d !== last) { if (d === last + 1) offsets.push(d - p); last = d; }
  }
  if (offsets.length < 200) setTimeout(spin, 0); else done(offsets);
})();
"""

# The floor: a WebSocket of the bench's own from the page to the bridge, one frame the bridge
# answers at once (a command for no unit: "unsent", nothing published, nothing in the audit),
# the next sent when the answer came.
ECHO = """
const n = arguments[0], done = arguments[arguments.length - 1], times = [];
const ws = new WebSocket(`ws://${location.host}/ws`);
let sentAt = 0, i = 0, hello = false;
function next() { sentAt = performance.now(); ws.send(JSON.stringify({type: 'command', unit: '-', corr: 'e' + i, payload: {}})); }
ws.onmessage = ev => {
  const m = JSON.parse(ev.data);
  if (m.type === 'hello') { hello = true; next(); return; }
  if (m.type !== 'unsent' || m.corr !== 'e' + i) return;
  times.push(performance.now() - sentAt);
  if (++i < n) next(); else { ws.close(); done(times); }
};
ws.onerror = () => done({error: 'WebSocket error'});
"""


# Diagnoses, in the bridge's own process (console/ unchanged): a shorter interpreter switch
# interval, and a line per publish of a drive (the asyncio thread hands it to paho) and per
# PUBLISH paho's network thread starts writing to the broker, with their CLOCK_MONOTONIC ns.
BRIDGE_WRAPPER = """
import os, runpy, sys, time
sys.path.insert(0, os.path.dirname({console!r}))
if {interval!r}:
    sys.setswitchinterval({interval!r})
if {stamps!r}:
    import json
    import paho.mqtt.client as mqtt
    out = open({stamps!r}, 'a', buffering=1)
    publish, write = mqtt.Client.publish, mqtt.Client._packet_write
    def stamped_publish(self, topic, payload=None, *a, **k):
        t = time.monotonic_ns()
        try:
            seq = json.loads(payload)['head']['seq']
        except Exception:
            seq = None
        out.write(f'p {{t}} {{seq}}\\n')
        return publish(self, topic, payload, *a, **k)
    def stamped_write(self):
        if self._out_packet and self._out_packet[0]['command'] & 0xF0 == mqtt.PUBLISH:
            out.write(f'w {{time.monotonic_ns()}}\\n')
        return write(self)
    mqtt.Client.publish, mqtt.Client._packet_write = stamped_publish, stamped_write
sys.argv = [{console!r}]
runpy.run_path({console!r}, run_name='__main__')
"""


def log(text):
    print(f"page_to_pin: {text}", file=sys.stderr, flush=True)


class TraceTail:
    """The throttle pin's changes as the unit writes them, read from where the last read ended."""

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, ""
        self.zero_ns, self.t_us, self.value = None, 0, None

    def read(self):
        """New (monotonic ns, value) changes of the throttle pin."""
        changes = []
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                chunk = f.read()
                self.offset = f.tell()
        except FileNotFoundError:
            return changes
        text = self.rest + chunk
        lines = text.split("\n")
        self.rest = lines.pop()  # a line still being written
        for line in lines:
            if line.startswith("#"):
                self.t_us = int(line[1:])
            elif line.startswith("b") and line.endswith(f" p{THROTTLE}"):
                self.value = int(line[1:].split()[0], 2)
                if self.zero_ns is not None:
                    changes.append((self.zero_ns + self.t_us * 1000, self.value))
            elif line.startswith("$comment monotonic_ns "):
                self.zero_ns = int(line.split()[2])
        return changes


class Subscriber:
    """A bare subscriber to the unit's command topic: when the broker handed on each drive command."""

    def __init__(self, port):
        self.arrived = {}  # seq -> monotonic ns
        self.ready = threading.Event()
        self.client = no_delay(mqtt.Client(client_id="page-bench-" + os.urandom(4).hex(), protocol=mqtt.MQTTv5))
        self.client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(f"app2dev/{UNIT_ID}", 0)
        self.client.on_subscribe = lambda *a: self.ready.set()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        if not self.ready.wait(10):
            raise RuntimeError("the bench's subscriber did not subscribe")

    def on_message(self, client, userdata, msg):
        t = time.monotonic_ns()
        try:
            self.arrived.setdefault(json.loads(msg.payload)["head"]["seq"], t)
        except (ValueError, KeyError, TypeError):
            pass

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def realtime_minus_monotonic_ns():
    """CLOCK_REALTIME less CLOCK_MONOTONIC, from the closest of a few back-to-back readings."""
    best = None
    for _ in range(50):
        a = time.monotonic_ns()
        r = time.clock_gettime_ns(time.CLOCK_REALTIME)
        b = time.monotonic_ns()
        if best is None or b - a < best[0]:
            best = (b - a, r - (a + b) // 2)
    return best[1]


def percentiles(values):
    s = sorted(values)
    if not s:
        return "none"

    def rank(q):
        return s[min(len(s) - 1, max(0, -(-len(s) * q // 100) - 1))]
    return f"{rank(50):.3f} / {rank(90):.3f} / {rank(99):.3f} / {s[-1]:.3f}"


class Rig:
    """The broker, the unit, the bridge and the signed-in browser; close() ends what was started."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="rcunit-page-bench-")
        self.procs, self.subscriber, self.browser, self.unit_err = [], None, None, None

    def start(self, args):
        self.port = free_port()
        conf = os.path.join(self.root, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n")
        self.procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        wait_for(lambda: listening(self.port), 10, "mosquitto")
        # Subscribed before the unit, so that the broker hands this bare subscriber its copy first.
        self.subscriber = Subscriber(self.port)
        self.start_unit(args.unit)
        self.stamps = os.path.join(self.root, "bridge-stamps") if args.bridge_stamps else None
        self.start_bridge(args.bridge_switch_interval)
        self.start_browser()

    def start_unit(self, binary):
        base = os.path.join(self.root, "unit")
        shims = os.path.join(base, "bin")
        os.makedirs(shims)
        for name, text in (("Deviceld.txt", UNIT_ID), ("version.conf", "1.0.0-bench"), ("thermal", "45200")):
            with open(os.path.join(base, name), "w") as f:
                f.write(text + "\n")
        with open(os.path.join(shims, "pkill"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")  # the unit's start-up `pkill chromium` would end the bench's browser
        os.chmod(os.path.join(shims, "pkill"), 0o755)
        self.trace = os.path.join(base, "trace.vcd")
        self.unit_log = os.path.join(base, "log", "log.log")
        env = clean_env()
        env.update({
            "PATH": shims + ":" + env.get("PATH", "/usr/bin:/bin"), "RCUNIT_BASE_DIR": base,
            "RCUNIT_BROKER_HOST": "127.0.0.1", "RCUNIT_BROKER_PORT": str(self.port),
            "RCUNIT_STARTUP_PAUSE_S": "0", "RCUNIT_MQTT_START_DELAY_S": "0", "RCUNIT_COMMAND_QUIET_S": "0",
            "RCUNIT_REBOOT_COMMAND": "true", "RCUNIT_BROWSER": "/bin/true",
            "RCUNIT_CONFIG_URL": "http://127.0.0.1:1", "RCUNIT_HTTP_CONNECT_TIMEOUT_S": "1",
            "RCUNIT_THERMAL_FILE": os.path.join(base, "thermal"), "RCUNIT_SIM_TRACE": self.trace,
            "RCUNIT_DESKTOP_USER": "root" if os.getuid() == 0 else os.environ.get("USER", ""),
        })
        self.unit_err = open(os.path.join(base, "stderr"), "a")
        self.unit = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=self.unit_err)
        self.procs.append(self.unit)

        def connected():
            if self.unit.poll() is not None:
                raise RuntimeError(f"the unit ended with status {self.unit.returncode}")
            return os.path.exists(self.unit_log) and "Connected to broker" in open(self.unit_log, errors="replace").read()
        wait_for(connected, 30, "the unit to connect")

    def start_bridge(self, switch_interval):
        console = os.path.join(ROOT, "console", "rcconsole.py")
        env = clean_env()
        env.update({"RCUNIT_CONSOLE_BROKER_PORT": str(self.port), "RCUNIT_CONSOLE_LISTEN_PORT": "0",
                    "RCUNIT_CONSOLE_CONF": os.path.join(self.root, "none.conf"),
                    "RCUNIT_CONSOLE_STATE_DIR": os.path.join(self.root, "console-state")})
        subprocess.run([sys.executable, console, "--add-account", NAME, "--role", "operator"], env=env,
                       input=PASSWORD + "\n", text=True, check=True, stdout=subprocess.DEVNULL)
        command = [sys.executable, console]
        if switch_interval or self.stamps:
            command = [sys.executable, "-c", BRIDGE_WRAPPER.format(console=console, interval=switch_interval or 0,
                                                                    stamps=self.stamps or "")]
        bridge = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.procs.append(bridge)
        output, line = [], ""
        while "console: open " not in line:
            line = bridge.stdout.readline()
            if not line:
                raise RuntimeError("the bridge ended: " + "".join(output))
            output.append(line)
        threading.Thread(target=lambda: [None for _ in bridge.stdout], daemon=True).start()
        self.bridge = bridge
        self.url = line.split("console: open ", 1)[1].strip()

    def start_browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = private_chromium(self.root, "pagebench")
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                    f"--user-data-dir={os.path.join(self.root, 'chromium')}"):
            options.add_argument(arg)
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver", log_path=os.devnull)
        self.browser = webdriver.Chrome(service=service, options=options)
        b = self.browser
        b.get(self.url + "login")
        wait_for(lambda: b.find_elements(By.ID, "name"), 20, "the sign-in form")
        b.find_element(By.ID, "name").send_keys(NAME)
        b.find_element(By.ID, "password").send_keys(PASSWORD)
        b.find_element(By.ID, "sign-in").click()
        wait_for(lambda: not b.current_url.endswith("/login"), 10, "signed in")
        b.get("about:blank")
        b.get(self.url + f"#unit/{UNIT_ID}")
        wait_for(lambda: not b.find_element(By.ID, "banner").is_displayed(), 20, "the page to connect")
        b.set_script_timeout(300)

    def close(self):
        if self.browser:
            self.browser.quit()  # chromedriver ends its Chromium
        if self.subscriber:
            self.subscriber.close()
        for p in reversed(self.procs):
            stop(p)
            if p.stdout:
                p.stdout.close()
        if self.unit_err:
            self.unit_err.close()


def page_to_monotonic(browser):
    """(offset, spread): the page's performance.now() ms plus offset is CLOCK_MONOTONIC ms."""
    offsets = sorted(browser.execute_async_script(CALIBRATE))
    page_rt = statistics.median(offsets)
    rt_mono = realtime_minus_monotonic_ns() / 1e6
    return page_rt - rt_mono, offsets[len(offsets) * 9 // 10] - offsets[len(offsets) // 10]


def presses(rig, n):
    """Presses ArrowUp n times; per press (keydown in page ms, pin change in monotonic ns)."""
    b, tail = rig.browser, TraceTail(rig.trace)
    b.execute_script(HOOKS)
    value = [None]

    def at(cond):
        for t, v in tail.read():
            value[0] = v
            if cond(v) and at.hit is None:
                at.hit = t
        return at.hit is not None

    at.hit = None
    wait_for(lambda: at(lambda v: v == REST) or value[0] == REST, 20, "the throttle at rest")
    changes = []
    for i in range(n):
        at.hit = None
        ActionChains(b).key_down(Keys.ARROW_UP).perform()
        # The trace is looked at every 0.2 ms: the bench's own wait adds at most that to a press.
        end = time.monotonic() + 10
        while not at(lambda v: v != REST) and time.monotonic() < end:
            time.sleep(0.0002)
        changes.append(at.hit)
        ActionChains(b).key_up(Keys.ARROW_UP).perform()
        at.hit = None
        wait_for(lambda: at(lambda v: v == REST) or value[0] == REST, 10, "the throttle back at rest")
        if (i + 1) % 100 == 0:
            log(f"{i + 1} presses")
    data = b.execute_script("return window.__bench")
    return data, changes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--presses", type=int, default=1000)
    parser.add_argument("--echoes", type=int, default=1000, help="round trips of the floor")
    parser.add_argument("--unit", default=os.path.join(ROOT, "build", "rcunit"))
    parser.add_argument("--bridge-switch-interval", type=float, default=0,
                        help="run the bridge with this sys.setswitchinterval (s; Python's default is 0.005)")
    parser.add_argument("--bridge-stamps", action="store_true",
                        help="time the bridge's publish and paho's write of each drive, in the bridge's process")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory (its path is printed)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    rig = Rig()
    try:
        rig.start(args)
        log("signed in on the unit's view; calibrating the page's clock")
        offset0, spread0 = page_to_monotonic(rig.browser)
        data, changes = presses(rig, args.presses)
        offset1, spread1 = page_to_monotonic(rig.browser)
        log("the floor")
        echo = rig.browser.execute_async_script(ECHO, args.echoes)
        report(args, data, changes, rig.subscriber.arrived, (offset0 + offset1) / 2,
               (offset1 - offset0, max(spread0, spread1)), echo, read_stamps(rig.stamps))
    except KeyboardInterrupt:
        log("interrupted")
        return 1
    finally:
        rig.close()
        if args.keep:
            log(f"kept {rig.root}")
        else:
            shutil.rmtree(rig.root, ignore_errors=True)
    return 0


def read_stamps(path):
    """seq -> (publish called, paho's write started), ms on CLOCK_MONOTONIC, from the bridge's lines."""
    if not path or not os.path.exists(path):
        return {}
    published, writes = [], []
    with open(path) as f:
        for line in f:
            kind, t, *rest = line.split()
            if kind == "p" and rest and rest[0] != "None":
                published.append((int(t) / 1e6, int(rest[0])))
            elif kind == "w":
                writes.append(int(t) / 1e6)
    found, i = {}, 0
    for t, seq in published:
        while i < len(writes) and writes[i] < t:
            i += 1
        if i < len(writes):
            found[seq] = (t, writes[i])
    return found


def report(args, data, changes, arrived, offset, clock, echo, stamps):
    """One table on the standard output."""
    def mono_ms(page_ms):
        return page_ms + offset

    legs = {k: [] for k in ("key", "handler", "send", "broker", "unit", "event", "to_publish", "to_write",
                            "to_subscriber")}
    lost, slowest = 0, None
    sent = data["sent"]
    for (down, stamp), pin in zip(data["down"], changes):
        if pin is None:
            lost += 1
            continue
        pin_ms = pin / 1e6
        legs["key"].append(pin_ms - mono_ms(down))
        mark = {k: len(v) for k, v in legs.items()}
        legs["event"].append(down - stamp)
        first = next((s for s in sent if s[0] >= down and s[3] != 0), None)
        if first is None:
            continue
        legs["handler"].append(first[0] - down)
        legs["send"].append(first[1] - first[0])
        if first[2] in stamps:
            published, written = stamps[first[2]]
            legs["to_publish"].append(published - mono_ms(first[1]))
            legs["to_write"].append(written - published)
            if first[2] in arrived:
                legs["to_subscriber"].append(arrived[first[2]] / 1e6 - written)
        if first[2] in arrived:
            at = arrived[first[2]] / 1e6
            legs["broker"].append(at - mono_ms(first[1]))
            legs["unit"].append(pin_ms - at)
        this = {k: v[mark[k]] for k, v in legs.items() if len(v) > mark[k]}
        this["key"] = legs["key"][-1]
        if slowest is None or this["key"] > slowest["key"]:
            slowest = this
    drift, spread = clock
    load = os.getloadavg()
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    rows = [
        ("key -> pin (keydown handler to pwm21's change)", legs["key"]),
        ("  input event created -> the page's keydown handler", legs["event"]),
        ("  keydown handler -> the drive's ws.send called", legs["handler"]),
        ("  ws.send call itself", legs["send"]),
        ("  ws.send returned -> a bare Python subscriber has it (bridge, broker)", legs["broker"]),
        ("  that subscriber has it -> pwm21 changed (the unit)", legs["unit"]),
    ] + ([
        ("    ws.send returned -> the bridge's publish called", legs["to_publish"]),
        ("    publish called -> paho's network thread writes it", legs["to_write"]),
        ("    paho writes -> the subscriber has it (broker)", legs["to_subscriber"]),
    ] if stamps else []) + [
        ("floor: the page's WebSocket round trip to the bridge (unsent)", echo if isinstance(echo, list) else []),
    ]
    print(f"page to pin through the console: {len(changes)} presses, {lost} without a pin change in 10 s; "
          f"{len(echo) if isinstance(echo, list) else echo} floor round trips")
    if args.bridge_switch_interval:
        print(f"the bridge's interpreter switch interval: {args.bridge_switch_interval} s")
    print(f"machine: {os.cpu_count()} cores, {model}; load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"page clock against CLOCK_MONOTONIC: spread {spread * 1000:.0f} us (10th-90th), "
          f"drift over the run {drift * 1000:+.0f} us")
    print(f"{'ms':<66} {'n':>5}  p50 / p90 / p99 / max")
    for name, values in rows:
        print(f"{name:<66} {len(values):>5}  {percentiles(values)}")
    if slowest:
        order = ("key", "event", "handler", "send", "broker", "to_publish", "to_write", "to_subscriber", "unit")
        print("the slowest press, ms: " + ", ".join(f"{k} {slowest[k]:.3f}" for k in order if k in slowest))


if __name__ == "__main__":
    sys.exit(main())
