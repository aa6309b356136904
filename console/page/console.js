// The operator console's page: the fleet and one unit, over the bridge's WebSocket.
// Safety first: drive commands go out only while a control is held, the page is focused and
// visible, and the bridge is connected; any of those ending stops them at once.
"use strict";

const MODELS = { "0101": "car", "0102": "car", "0201": "tank", "0202": "tank", "0301": "ship", "0401": "pan-tilt" };
// Direction -> drive mode per kind of model (the pan-tilt head's 3 is right, 4 is left).
const MODES = {
  car: { up: 1, down: 2, left: 3, right: 4 },
  tank: { up: 1, down: 2, left: 3, right: 4 },
  ship: { up: 1, down: 2, left: 3, right: 4 },
  "pan-tilt": { up: 1, down: 2, right: 3, left: 4 },
};
const KEYS = { ArrowUp: "up", KeyW: "up", ArrowDown: "down", KeyS: "down", ArrowLeft: "left", KeyA: "left",
  ArrowRight: "right", KeyD: "right" };
const SEND_PERIOD_MS = 100;
const STALE_MS = 10000;       // three missed reports
const PLOT_MS = 5 * 60 * 1000;

const token = new URLSearchParams(location.search).get("token") || "";
const driver = "console-" + Array.from(crypto.getRandomValues(new Uint8Array(4)), b => b.toString(16).padStart(2, "0")).join("");
let ws = null, connected = false, brokerUp = false;
let seq = 0, corrNext = 0;
const pending = new Map();    // correlation -> {sent, what, unit}
const units = new Map();      // id -> {status, statusAt, report, reportAt, series}
let current = null;           // the unit of the unit view
const held = [];              // directions held, newest last
let sender = null;

const $ = id => document.getElementById(id);

function modelOf(id) {
  const code = id.slice(2, 6);
  return { code, kind: MODELS[code] || "" };
}

function unitState(id) {
  if (!units.has(id)) units.set(id, { status: null, statusAt: 0, report: null, reportAt: 0,
    series: { v: [], i: [], t: [], rtt: [] } });
  return units.get(id);
}

function addPoint(list, t, v) {
  if (!isFinite(v)) return;
  list.push([t, v]);
  while (list.length && list[0][0] < t - PLOT_MS) list.shift();
}

// --- the connection ---
function connect() {
  ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws?token=${encodeURIComponent(token)}`);
  ws.onopen = () => { connected = true; render(); };
  ws.onclose = () => {
    connected = false;
    stopDriving();
    render();
    setTimeout(connect, 1000);
  };
  ws.onmessage = ev => handle(JSON.parse(ev.data));
}

function handle(m) {
  const now = Date.now();
  if (m.type === "hello") {
    const skew = now - m.now;
    brokerUp = m.broker;
    for (const [id, u] of Object.entries(m.units)) {
      const s = unitState(id);
      if (u.status) { s.status = u.status; s.statusAt = u.status_at + skew; }
      if (u.report) { s.report = u.report; s.reportAt = u.report_at + skew; }
      if (!s.series.v.length) {
        for (const [at, v, i, t] of u.history || []) {
          if (v !== null) addPoint(s.series.v, at + skew, v);
          if (i !== null) addPoint(s.series.i, at + skew, i);
          if (t !== null) addPoint(s.series.t, at + skew, t);
        }
      }
    }
  } else if (m.type === "broker") {
    brokerUp = m.connected;
  } else if (m.type === "status") {
    const s = unitState(m.unit);
    s.status = m.data; s.statusAt = now;
  } else if (m.type === "report") {
    const s = unitState(m.unit);
    s.report = m.data; s.reportAt = now;
    const b = m.data.body || {};
    addPoint(s.series.v, now, parseFloat(b["V:"]));
    addPoint(s.series.i, now, parseFloat(b["I:"]));
    addPoint(s.series.t, now, parseFloat(b["Tem:"]));
  } else if (m.type === "reply") {
    const p = pending.get(m.corr);
    pending.delete(m.corr);
    const s = unitState(m.unit);
    if (p && p.what.startsWith("drive")) addPoint(s.series.rtt, now, now - p.sent);
    if (m.data.result !== "applied") reject(m.unit, p ? p.what : "?", m.data.result + " (" + m.data.code + ")", m.data.reason || "");
  } else if (m.type === "unsent") {
    const p = pending.get(m.corr);
    pending.delete(m.corr);
    reject(m.unit, p ? p.what : "?", "not sent", m.reason);
  }
  render();
}

function reject(unit, what, result, reason) {
  if (unit !== current) return;
  const body = $("rejects").tBodies[0];
  const row = body.insertRow(0);
  for (const text of [new Date().toLocaleTimeString(), what, result, reason]) row.insertCell().textContent = text;
  while (body.rows.length > 50) body.deleteRow(-1);
}

// Sends one command, stamped here: the bridge passes it on as it is, once.
// A command on the unit's command topic, or with `request` one of its control requests
// ("estop", "rearm", "release") on its control topic.
function send(unit, what, head, body, request) {
  if (!connected) return false;
  const corr = String(++corrNext);
  const payload = { head: Object.assign({ ts: Date.now(), seq: ++seq, driver }, head) };
  if (body) payload.body = body;
  pending.set(corr, { sent: Date.now(), what, unit });
  if (pending.size > 500) pending.delete(pending.keys().next().value);
  const message = { type: "command", unit, corr, payload };
  if (request) message.request = request;
  ws.send(JSON.stringify(message));
  return true;
}

const EMPTY = () => ({ pwm_ctrl: {}, pin_setctrl: {} });

// --- driving ---
function mayDrive() {
  return connected && current && document.visibilityState === "visible" && document.hasFocus() && modelOf(current).kind;
}

function driveOnce() {
  if (!held.length || !mayDrive()) { stopDriving(); return; }
  const dir = held[held.length - 1];
  const mode = MODES[modelOf(current).kind][dir];
  const val = Number($("amount").value);
  send(current, `drive ${dir}`, { message_type: 3 }, { pwm_ctrl: { mode, type: 1, val }, pin_setctrl: {} });
  $("sending").textContent = `${dir} (mode ${mode}, ${val}) every ${SEND_PERIOD_MS} ms`;
}

function press(dir) {
  if (!mayDrive()) return;
  if (held.includes(dir)) return;
  held.push(dir);
  markPad();
  driveOnce();
  if (!sender) sender = setInterval(driveOnce, SEND_PERIOD_MS);
}

function release(dir) {
  const i = held.indexOf(dir);
  if (i >= 0) held.splice(i, 1);
  markPad();
  if (!held.length) stopDriving();
}

function stopDriving() {
  held.length = 0;
  if (sender) { clearInterval(sender); sender = null; }
  markPad();
  $("sending").textContent = "nothing";
}

function markPad() {
  for (const b of document.querySelectorAll("#pad button")) b.classList.toggle("held", held.includes(b.dataset.dir));
}

function emergencyStop() {
  // The unit view stops its unit; the fleet view every unit that is online.
  const targets = current ? [current] : [...units.keys()].filter(id => units.get(id).status?.status === "online");
  for (const id of targets) send(id, "emergency stop", {}, { reason: "operator pressed stop on " + driver }, "estop");
  stopDriving();
}

document.addEventListener("keydown", ev => {
  if (ev.target.tagName === "INPUT" && ev.target.type !== "range") return;
  if (ev.code === "Space") { ev.preventDefault(); emergencyStop(); return; }
  const dir = KEYS[ev.code];
  if (!dir) return;
  ev.preventDefault();
  if (!ev.repeat) press(dir);
});
document.addEventListener("keyup", ev => { const dir = KEYS[ev.code]; if (dir) release(dir); });
window.addEventListener("blur", stopDriving);
document.addEventListener("visibilitychange", () => { if (document.visibilityState !== "visible") stopDriving(); });
window.addEventListener("pagehide", stopDriving);

for (const b of document.querySelectorAll("#pad button")) {
  b.addEventListener("pointerdown", ev => { b.setPointerCapture(ev.pointerId); press(b.dataset.dir); });
  for (const e of ["pointerup", "pointercancel", "lostpointercapture"]) b.addEventListener(e, () => release(b.dataset.dir));
}
// A gamepad where the browser offers one: its d-pad or left stick, like the keys.
let gamepadDir = null, gamepadTimer = null;
function pollGamepad() {
  let dir = null;
  for (const g of navigator.getGamepads ? navigator.getGamepads() : []) {
    if (!g) continue;
    const b = i => g.buttons[i] && g.buttons[i].pressed;
    const x = g.axes[0] || 0, y = g.axes[1] || 0;
    dir = b(12) || y < -0.5 ? "up" : b(13) || y > 0.5 ? "down" : b(14) || x < -0.5 ? "left" : b(15) || x > 0.5 ? "right" : null;
    if (dir) break;
  }
  if (dir === gamepadDir) return;
  if (gamepadDir) release(gamepadDir);
  gamepadDir = dir;
  if (dir) press(dir);
}
window.addEventListener("gamepadconnected", () => { if (!gamepadTimer) gamepadTimer = setInterval(pollGamepad, 50); });

$("amount").addEventListener("input", () => { $("amount-text").textContent = $("amount").value; });
$("estop").addEventListener("click", emergencyStop);
$("rearm").addEventListener("click", () => {
  if (confirm(`Re-arm ${current}? It stays at rest until the next drive command.`)) send(current, "re-arm", {}, null, "rearm");
});
$("release").addEventListener("click", () => send(current, "release", {}, null, "release"));
$("camera").addEventListener("click", () => {
  if (confirm(`Reload the camera page of ${current}?`)) send(current, "camera reload", { message_type: 2 }, EMPTY());
});
$("reboot").addEventListener("click", () => {
  if (confirm(`Reboot ${current}? It goes offline until it is back.`)) send(current, "reboot", { message_type: 1 }, EMPTY());
});
$("pin-form").addEventListener("submit", ev => {
  ev.preventDefault();
  const pin = Number($("pin").value), val = Number($("pin-val").value);
  if (!Number.isInteger(pin) || pin < 0 || pin > 255) return;
  if (confirm(`Switch pin ${pin} ${val ? "on" : "off"} on ${current}?`))
    send(current, `pin ${pin} ${val}`, { message_type: 4 }, { pwm_ctrl: {}, pin_setctrl: { pin, val } });
});

// As the unit checks a new ID.
function idProblem(id) {
  if (id.length !== 14) return `must be 14 characters (is ${id.length})`;
  for (const c of id) {
    const code = c.charCodeAt(0);
    if (code < 33 || code > 126) return `"${c}" is not a printable ASCII character other than blank`;
    if ("/+#".includes(c)) return `"${c}" cannot be in an MQTT topic`;
  }
  if (id === current) return "is the unit's ID already";
  return "";
}

function stamp(d) {
  const p = n => String(n).padStart(2, "0");
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}${p(d.getHours())}${p(d.getMinutes())}`;
}

$("rename-form").addEventListener("submit", ev => {
  ev.preventDefault();
  const id = $("new-id").value;
  const problem = idProblem(id);
  $("rename-error").textContent = problem ? "The new ID " + problem : "";
  if (problem) return;
  if (!confirm(`Rename ${current} to ${id}? The unit reboots under its new ID.`)) return;
  if (!connected) return;
  const corr = String(++corrNext);
  pending.set(corr, { sent: Date.now(), what: `rename to ${id}`, unit: current });
  ws.send(JSON.stringify({ type: "command", unit: current, corr, payload: { device_id: { id, date: stamp(new Date()) } } }));
});

// --- views ---
function route() {
  stopDriving();
  const m = location.hash.match(/^#unit\/(.{14})$/);
  current = m ? decodeURIComponent(m[1]) : null;
  $("fleet-view").hidden = !!current;
  $("unit-view").hidden = !current;
  $("rejects").tBodies[0].innerHTML = "";
  render();
}
window.addEventListener("hashchange", route);

function age(ms) {
  if (!ms) return "—";
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  return s < 120 ? `${s} s` : s < 7200 ? `${Math.round(s / 60)} min` : `${Math.round(s / 3600)} h`;
}

function since(u) {
  const st = u.status;
  if (!st) return "";
  const at = st.status === "online" ? st.started : st.at;
  const t = at ? Date.parse(at) : u.statusAt;
  return isFinite(t) ? new Date(t).toLocaleString() : "";
}

function stateText(u) {
  const st = u.status;
  if (!st) return u.report ? "reporting" : "?";
  if (st.status !== "online") return `offline (${st.reason || "?"})`;
  return st.estop ? `online, STOPPED (${st.estop_by || "?"})` : "online";
}

function row(id, u) {
  const st = u.status || {};
  const b = (u.report && u.report.body) || {};
  const online = st.status === "online" || (!u.status && u.report);
  const stale = online && (!u.reportAt || Date.now() - u.reportAt > STALE_MS);
  const warn = st.levels && st.levels.warn_v;
  const v = parseFloat(b["V:"]);
  const tr = document.createElement("tr");
  tr.className = "unit" + (online ? "" : " offline") + (stale ? " stale" : "");
  tr.id = "row-" + id;
  tr.dataset.unit = id;
  tr.dataset.state = online ? (stale ? "stale" : "online") : "offline";
  const cells = [id, modelOf(id).kind ? `${modelOf(id).kind} ${modelOf(id).code}` : modelOf(id).code, stateText(u), since(u),
    st.ip || b.ip || "", (st.version || b.version || "").trim(), isFinite(v) ? v.toFixed(2) : "",
    b["I:"] || "", b["Tem:"] || "", age(u.reportAt) + (stale ? " (stale)" : ""), st.driver || ""];
  cells.forEach((text, i) => {
    const td = tr.insertCell();
    td.textContent = text;
    if (i === 6) { td.className = "volts"; if (warn > 0 && v < warn) td.classList.add("low"); }
    if (i === 9) td.className = "age";
  });
  tr.addEventListener("click", () => { location.hash = "#unit/" + id; });
  return tr;
}

function render() {
  $("banner").classList.toggle("shown", !connected);
  $("banner").textContent = connected ? "" : "Not connected to the console bridge: nothing is sent";
  $("broker").textContent = connected ? (brokerUp ? "broker connected" : "broker not connected") : "bridge not connected";
  $("broker").className = "pill " + (connected && brokerUp ? "ok" : "bad");
  $("me").textContent = "driver " + driver;
  $("estop").disabled = !connected;
  if (!current) {
    const body = $("fleet").tBodies[0];
    body.replaceChildren(...[...units.keys()].sort().map(id => row(id, units.get(id))));
    $("fleet-empty").hidden = units.size > 0;
    return;
  }
  const u = unitState(current), m = modelOf(current);
  $("unit-id").textContent = current;
  $("unit-model").textContent = m.kind ? `${m.kind} ${m.code}` : `model ${m.code} (no drives)`;
  $("unit-state").textContent = stateText(u);
  $("unit-state").className = "pill " + (u.status?.status === "online" && !u.status.estop ? "ok" : "bad");
  const holder = u.status?.driver;
  $("unit-hold").textContent = !holder ? "No driver holds the unit." :
    holder === driver ? "You hold the unit." : `Held by another operator: ${holder}`;
  const names = m.kind === "pan-tilt" ? { up: "tilt up", down: "tilt down", left: "pan left", right: "pan right" }
    : m.kind === "tank" || m.kind === "ship" ? { up: "forward", down: "back", left: "turn left", right: "turn right" }
    : { up: "forward", down: "reverse", left: "steer left", right: "steer right" };
  for (const b of document.querySelectorAll("#pad button")) b.title = names[b.dataset.dir];
  plot("plot-v", u.series.v, u.status?.levels?.warn_v);
  plot("plot-i", u.series.i);
  plot("plot-t", u.series.t);
  plot("plot-rtt", u.series.rtt);
}

function plot(id, points, mark) {
  const c = $(id), g = c.getContext("2d"), w = c.width, h = c.height, pad = 28;
  g.clearRect(0, 0, w, h);
  g.fillStyle = "#555"; g.font = "12px sans-serif";
  g.fillText(c.dataset.label + (points.length ? `: ${points[points.length - 1][1].toFixed(2)}` : ": no data"), 4, 13);
  if (!points.length) return;
  const now = Date.now();
  let lo = Math.min(...points.map(p => p[1])), hi = Math.max(...points.map(p => p[1]));
  if (mark > 0) { lo = Math.min(lo, mark); hi = Math.max(hi, mark); }
  if (hi - lo < 1e-6) { lo -= 1; hi += 1; }
  // The last minutes, or less while there is less: fresh data fills the width.
  const span = Math.min(PLOT_MS, Math.max(10000, now - points[0][0]));
  const x = t => pad + (w - pad - 4) * (1 - (now - t) / span);
  const y = v => h - 6 - (h - 26) * (v - lo) / (hi - lo);
  g.fillText(hi.toFixed(1), 0, 26); g.fillText(lo.toFixed(1), 0, h - 4);
  if (mark > 0) { g.strokeStyle = "#c62828"; g.setLineDash([4, 3]); g.beginPath(); g.moveTo(pad, y(mark)); g.lineTo(w, y(mark)); g.stroke(); g.setLineDash([]); }
  g.strokeStyle = "#1565c0"; g.lineWidth = 1.5; g.beginPath();
  points.forEach(([t, v], i) => (i ? g.lineTo(x(t), y(v)) : g.moveTo(x(t), y(v))));
  g.stroke();
  if (points.length === 1) { g.fillStyle = "#1565c0"; g.fillRect(x(points[0][0]) - 2, y(points[0][1]) - 2, 4, 4); }
}

setInterval(render, 1000);
route();
connect();
