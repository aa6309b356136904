// The operator console's page: the fleet and one unit, over the bridge's WebSocket.
// Safety first: drive commands go out only while a control is held, the page is focused and
// visible, and the bridge is connected; any of those ending stops them at once.
"use strict";

// Per model, as the units read a drive command (README's Models table): the mode of each
// direction, the values that move (the sliders' range), and the command that ends the motion of
// an axis on release (the throttle's rest band, the steering's straight band; the ship's turn
// latches until a value 0; the tank 0202 turns by val + 25, at rest from 206). The pan-tilt
// head moves a step per command and has no neutral; the tank 0201 takes no drive commands.
const CAR = { kind: "car", throttle: { up: 1, down: 2, range: [50, 200], neutral: [1, 0] },
  steer: { left: 3, right: 4, range: [45, 120], neutral: [3, 0] } };
const MODELS = {
  "0101": CAR,
  "0102": CAR,
  "0201": { kind: "tank", note: "its tracks are switched outputs: drive commands move nothing" },
  "0202": { kind: "tank", throttle: { up: 1, down: 2, range: [50, 200], neutral: [1, 0] },
    steer: { left: 3, right: 4, range: [0, 150], neutral: [3, 255] } },
  "0301": { kind: "ship", throttle: { up: 1, down: 2, range: [51, 200], neutral: [1, 0] },
    steer: { left: 3, right: 4, range: [1, 200], neutral: [3, 0] } },
  "0401": { kind: "pan-tilt", throttle: { up: 1, down: 2, range: [1, 255] }, steer: { right: 3, left: 4, range: [1, 255] } },
};
const AXIS = { up: "throttle", down: "throttle", left: "steer", right: "steer" };
// A gamepad drives only while one of its shoulder buttons (the dead-man) is held.
const DEAD_MAN = [4, 5], STICK = 0.5;
const KEYS = { ArrowUp: "up", KeyW: "up", ArrowDown: "down", KeyS: "down", ArrowLeft: "left", KeyA: "left",
  ArrowRight: "right", KeyD: "right" };
const SEND_PERIOD_MS = 100;
const STALE_MS = 10000;       // three missed reports, for a unit the bridge does not probe
// The bridge asks every unit a page shows for its clock once a second: one that leaves that
// unanswered for a second, or is not heard from for 2.5 s, is not known to be alive.
const LATE_MS = 1000, UNHEARD_MS = 2500;
const BRIDGE_SILENT_MS = 3000; // the bridge sends the links' health every second
const PLOT_MS = 5 * 60 * 1000;

// The unit's clock: the page makes the time handshake with a unit before it drives it, and again
// every minute; a handshake whose round trip is longer than that is not trusted.
const HANDSHAKE_EVERY_MS = 60000;
const HANDSHAKE_MAX_RTT_MS = 2000;
const HANDSHAKE_RETRY_MS = 1000;
const STEP_MS = 100;          // this computer's clock moved apart from its steady one: handshake again

const hex = n => Array.from(crypto.getRandomValues(new Uint8Array(n)), b => b.toString(16).padStart(2, "0")).join("");

// The driver is the signed-in operator and the tab: the bridge sets head.driver to
// "<operator>/<tab>" from the session, whatever the page says. The tab's name lives as long as
// the tab: a reload keeps it (and the unit's hold with it), a new tab makes its own. seq is kept
// beside it, since the unit remembers the last one per driver.
const TAB_KEY = "rcunit-console-tab", SEQ_KEY = "rcunit-console-seq";
function stored(key) { try { return sessionStorage.getItem(key); } catch (e) { return null; } }
function store(key, value) { try { sessionStorage.setItem(key, String(value)); } catch (e) { /* kept for this load */ } }
let tab = /^[0-9a-f]{8}$/.test(stored(TAB_KEY) || "") ? stored(TAB_KEY) : hex(4);
let seq = Math.max(0, Math.floor(Number(stored(SEQ_KEY))) || 0);
let user = "", role = "";     // from the bridge's hello
let bridgeName = "";          // this bridge's name: a line kept by another one (a shared store) names its bridge
let driver = "";
store(TAB_KEY, tab);
function named() { driver = user ? `${user}/${tab}` : ""; }

// A duplicated tab, or one opened from this one, starts with a copy of its storage: two tabs must
// never drive as one driver, so a tab that finds its name in use by another takes a new one.
const tabs = typeof BroadcastChannel === "function" ? new BroadcastChannel("rcunit-console-drivers") : null;
const claim = hex(8);
if (tabs) {
  tabs.onmessage = ev => {
    const m = ev.data || {};
    if (m.claim && m.tab === tab) tabs.postMessage({ taken: m.claim, tab });
    else if (m.taken === claim && m.tab === tab) {
      tab = hex(4);
      store(TAB_KEY, tab);
      named();
      tabs.postMessage({ claim, tab });
      render();
    }
  };
  tabs.postMessage({ claim, tab });
}

// What the operator's role may send (the bridge checks the same, and the unit judges the rest).
const MAY = {
  viewer: ["estop", "diag"],
  operator: ["estop", "rearm", "release", "time", "drive", "pin", "diag", "rates", "log"],
  admin: ["estop", "rearm", "release", "time", "drive", "pin", "reboot", "camera reload", "rename", "diag", "rates", "log"],
};
const may = what => (MAY[role] || []).includes(what);

let ws = null, connected = false, brokerUp = false, brokerWhy = "";
let health = {}, healthAt = 0, watching = "";
let corrNext = 0;
const pending = new Map();    // correlation -> {sent, what, unit, epoch, handshake}
const units = new Map();      // id -> {status, statusAt, report, reportAt, series}
const clocks = new Map();     // id -> the unit's clock as the handshakes taught it (clockOf)
let current = null;           // the unit of the unit view
const held = [];              // directions held, newest last
let sender = null;

const $ = id => document.getElementById(id);

function modelOf(id) {
  const code = id.slice(2, 6);
  const model = MODELS[code] || {};
  return { code, kind: model.throttle ? model.kind : "", name: model.kind || "", model };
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

// --- the unit's clock ---
function clockOf(id) {
  if (!clocks.has(id)) clocks.set(id, { epoch: null, offset: 0, rtt: 0, at: 0, steadyAt: 0, plain: false,
    asking: null, nextTry: 0, note: "" });
  return clocks.get(id);
}

// Asks the unit for its clock, unless a handshake with it is under way already.
function handshake(id) {
  const c = clockOf(id);
  if (!connected || c.asking) return;
  const corr = String(++corrNext), t0 = Date.now();
  c.asking = { corr, t0, timer: setTimeout(() => handshakeFailed(id, corr, "no reply within 2 s"), HANDSHAKE_MAX_RTT_MS) };
  pending.set(corr, { sent: t0, what: "time handshake", unit: id, handshake: true });
  ws.send(JSON.stringify({ type: "command", unit: id, corr, request: "time", tab,
    payload: { head: { driver }, body: { t0 } } }));
}

function handshakeFailed(id, corr, why) {
  const c = clockOf(id);
  if (!c.asking || c.asking.corr !== corr) return;
  clearTimeout(c.asking.timer);
  c.asking = null;
  c.nextTry = Date.now() + HANDSHAKE_RETRY_MS;
  c.note = why + "; trying again";
  render();
}

function handshakeAnswered(id, corr, d, t3) {
  const c = clockOf(id);
  if (!c.asking || c.asking.corr !== corr) return;
  const t0 = c.asking.t0;
  if (d.result !== "applied" || d.code !== 0) {
    // A unit that knows no handshake judges ts on its own clock: the page stamps this computer's.
    if (d.code === 17) { handshakeDone(id, { plain: true }); return; }
    handshakeFailed(id, corr, `refused: ${d.result} (${d.code}) ${d.reason || ""}`.trim());
    return;
  }
  const { t1, t2, epoch } = d;
  if (d.t0 !== t0 || !Number.isFinite(t1) || !Number.isFinite(t2) || t2 < t1 || typeof epoch !== "string"
      || !/^[0-9A-Za-z]{1,64}$/.test(epoch)) {
    handshakeFailed(id, corr, "its reply holds no valid t1, t2 and epoch");
    return;
  }
  // A long round trip leaves the offset too uncertain to judge freshness by.
  if (t3 - t0 > HANDSHAKE_MAX_RTT_MS) {
    handshakeFailed(id, corr, `round trip of ${t3 - t0} ms is too long`);
    return;
  }
  handshakeDone(id, { epoch, offset: Math.round(((t1 - t0) + (t2 - t3)) / 2), rtt: t3 - t0 - (t2 - t1) });
}

function handshakeUnsent(id, corr, reason) {
  const c = clockOf(id);
  if (!c.asking || c.asking.corr !== corr) return;
  // Without control requests there is no handshake: the unit judges ts on its own clock.
  if (/control requests/.test(reason)) handshakeDone(id, { plain: true });
  else handshakeFailed(id, corr, "not sent: " + reason);
}

// Under way (c.asking) until here.
function handshakeDone(id, learned) {
  const c = clockOf(id);
  clearTimeout(c.asking.timer);
  Object.assign(c, { epoch: null, offset: 0, rtt: 0, plain: false }, learned,
    { asking: null, at: Date.now(), steadyAt: performance.now(), nextTry: 0, note: "" });
  render();
}

// The old offset is of no use: commands wait for a new handshake, made at once.
function forgetClock(id, why) {
  const c = clockOf(id);
  c.epoch = null;
  c.plain = false;
  c.nextTry = 0;
  c.note = why;
  handshake(id);
}

// head.ts and head.epoch on the unit's clock, or null while there is no handshake to go by.
function unitTime(id) {
  const c = clockOf(id);
  if (c.plain) return { ts: Date.now() };
  if (!c.epoch) return null;
  const now = Date.now();
  if (Math.abs((now - c.at) - (performance.now() - c.steadyAt)) > STEP_MS) {
    forgetClock(id, "this computer's clock stepped or slept");
    return null;
  }
  return { ts: now + c.offset, epoch: c.epoch };
}

// The unit view's unit: a first handshake, a retry, or the one of every minute.
function keepClock() {
  if (!current || !connected) return;
  const c = clockOf(current), now = Date.now();
  if (c.asking || now < c.nextTry) return;
  if ((!c.epoch && !c.plain) || now - c.at >= HANDSHAKE_EVERY_MS) handshake(current);
}

// What a refusal says of the clock the command was stamped on.
function clockRefused(id, p, code) {
  const c = clockOf(id);
  if ((code === 26 || code === 27 || code === 28) && (p.epoch || null) === c.epoch && !c.plain)
    forgetClock(id, `the unit refused a command (${code})`);
  else if (code === 22 && p.epoch && p.epoch === c.epoch && Date.now() - c.at > 5000)
    handshake(id);
}

function clockText(id) {
  const c = clockOf(id);
  const note = c.note ? ` (last handshake: ${c.note})` : "";
  if (c.plain) return "Unit clock: the unit makes no time handshake; commands carry this computer's time.";
  if (!c.epoch) return `Unit clock: ${c.asking ? "time handshake under way" : "no handshake yet"}; drive commands wait for it${note}.`;
  const sign = c.offset >= 0 ? "+" : "";
  return `Unit clock: ${sign}${c.offset} ms from this computer's (round trip ${c.rtt} ms), epoch ${c.epoch}${note}.`;
}

// --- the connection ---
function connect() {
  ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`);
  ws.onopen = () => { connected = true; watching = ""; keepClock(); render(); };
  ws.onclose = () => {
    // A session that ended (expired, or its account removed): sign in again.
    if (!connected) fetch("/session", { cache: "no-store" }).then(r => { if (r.status === 401) location.href = "/login"; },
      () => {});
    connected = false;
    stopDriving();
    // The replies of this connection are lost with it.
    for (const c of clocks.values()) if (c.asking) { clearTimeout(c.asking.timer); c.asking = null; }
    render();
    setTimeout(connect, 1000);
  };
  ws.onmessage = ev => {
    // One message the page cannot read costs that message, never the connection or the others.
    try { handle(JSON.parse(ev.data)); } catch (e) { console.warn("console: message not handled:", e); }
  };
}

function handle(m) {
  const now = Date.now();
  if (m.type === "hello") {
    const skew = now - m.now;
    brokerUp = m.broker;
    healthAt = now;
    user = m.user || "";
    role = m.role || "";
    bridgeName = m.bridge || "";
    named();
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
    if (m.rollout) rolloutState = m.rollout;
  } else if (m.type === "rollout") {
    rolloutState = m.state;
  } else if (m.type === "broker") {
    brokerUp = m.connected;
    brokerWhy = m.reason || "";
  } else if (m.type === "health") {
    if (brokerUp && !m.broker) brokerWhy = "";
    brokerUp = m.broker;
    health = m.units || {};
    healthAt = now;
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
    if (p && p.handshake) {
      handshakeAnswered(m.unit, m.corr, m.data, now);
      return;
    }
    const s = unitState(m.unit);
    if (p && p.what.startsWith("drive")) addPoint(s.series.rtt, now, now - p.sent);
    if (p && p.fleet) fleetAnswered(m.unit, m.data);
    if (p && p.note) besideButton(p, `${p.what}: ${m.data.result} (${m.data.code})${m.data.reason ? " " + m.data.reason : ""}`,
      m.data.result === "applied" ? "ok" : "bad");
    if (p && p.panel) {
      panelAnswered(m.unit, p, m.data);
      render();
      return;
    }
    if (m.data.result !== "applied") {
      reject(m.unit, p ? p.what : "?", m.data.result + " (" + m.data.code + ")", m.data.reason || "", m.data.code);
      if (p) clockRefused(m.unit, p, m.data.code);
    }
  } else if (m.type === "unsent") {
    const p = pending.get(m.corr);
    pending.delete(m.corr);
    if (p && p.handshake) {
      handshakeUnsent(m.unit, m.corr, m.reason);
      return;
    }
    if (p && p.fleet) fleetAnswered(m.unit, { result: "not sent", code: "-", reason: m.reason });
    if (p && p.note) besideButton(p, `${p.what}: not sent: ${m.reason}`, "bad");
    if (p && p.panel) panelNote(p, `not sent: ${m.reason}`, "bad");
    else reject(m.unit, p ? p.what : "?", "not sent", m.reason);
  }
  render();
}

// What the page makes of a code, beside the unit's reason.
const CODE_NOTES = {
  22: "it was too old when the unit read it",
  23: "the unit had a later command of this driver already",
  26: "stamped ahead of the unit's clock: the page makes the time handshake again",
  27: "stamped on a clock the unit does not trust: the page makes the time handshake again",
  28: "the unit's clock began a new epoch (a restart or a step): the page makes the time handshake again",
  29: "the unit did not run for a while; it drops unstamped commands until it has caught up",
  47: "the unit was stopped again since you looked: check its stop and re-arm again",
};

function reject(unit, what, result, reason, code) {
  // A stop that did not go out is said wherever the operator looks.
  if (what === "emergency stop" && result === "not sent") {
    $("stop-note").textContent = `STOP not sent to ${unit}: ${reason}`;
    $("stop-note").hidden = false;
  }
  if (unit !== current) return;
  const body = $("rejects").tBodies[0];
  // The same refusal again is counted on its line, not listed anew.
  const key = JSON.stringify([what, result, reason]), top = body.rows[0];
  if (top && top.dataset.key === key) {
    top.dataset.count = Number(top.dataset.count) + 1;
    top.cells[0].textContent = new Date().toLocaleTimeString();
    top.cells[1].textContent = `${what} ×${top.dataset.count}`;
    return;
  }
  const row = body.insertRow(0);
  row.dataset.key = key;
  row.dataset.count = 1;
  for (const text of [new Date().toLocaleTimeString(), what, result, reason]) row.insertCell().textContent = text;
  if (CODE_NOTES[code]) {
    const note = document.createElement("div");
    note.className = "muted note";
    note.textContent = CODE_NOTES[code];
    row.cells[3].append(note);
  }
  while (body.rows.length > 50) body.deleteRow(-1);
}

// Sends one command, stamped here on the unit's clock: the bridge passes it on as it is, once.
// A command on the unit's command topic, or with `request` one of its control requests
// ("estop", "rearm", "release") on its control topic. Only the stop goes out before the time
// handshake (the unit judges no stop by its time); anything else is not sent and listed.
function send(unit, what, head, body, request, extra) {
  if (!connected) return false;
  let time = unitTime(unit);
  if (!time && request !== "estop") {
    const why = "no time handshake with the unit yet: try again in a moment";
    if (extra && extra.panel) panelNote(extra, "not sent: " + why, "bad");
    else reject(unit, what, "not sent", why);
    handshake(unit);
    return false;
  }
  time = time || { ts: Date.now() };
  const corr = String(++corrNext);
  const payload = { head: Object.assign({ ts: time.ts, seq: ++seq, driver }, time.epoch ? { epoch: time.epoch } : {}, head) };
  store(SEQ_KEY, seq);
  if (body) payload.body = body;
  pending.set(corr, Object.assign({ sent: Date.now(), what, unit, epoch: time.epoch }, extra));
  if (pending.size > 500) pending.delete(pending.keys().next().value);
  const message = { type: "command", unit, corr, tab, payload };
  if (request) message.request = request;
  ws.send(JSON.stringify(message));
  return true;
}

const EMPTY = () => ({ pwm_ctrl: {}, pin_setctrl: {} });

// --- driving ---
function mayDrive() {
  return connected && current && document.visibilityState === "visible" && document.hasFocus() && modelOf(current).kind;
}

// Why the page sends no drive or pin command to the unit now, or "". A courtesy: the unit judges
// every command itself, and refuses them all the same.
function blocked(id) {
  if (!may("drive")) return role ? `a ${role} may not drive` : "not signed in";
  const st = unitState(id).status || {};
  if (st.estop) return "the unit is stopped: re-arm it first";
  if (st.driver && st.driver !== driver) return `the unit is held by ${st.driver}`;
  return "";
}

// The direction held last on each axis: throttle and steering go together.
function heldAxes() {
  const dirs = {};
  for (const dir of held) dirs[AXIS[dir]] = dir;
  return ["throttle", "steer"].filter(a => dirs[a]).map(a => dirs[a]);
}

function amountOf(axis) { return Number($(axis === "throttle" ? "amount" : "steer-amount").value); }

function driveOnce() {
  if (!held.length || !mayDrive()) { stopDriving(); return; }
  const why = blocked(current);
  if (why) { stopDriving("nothing: " + why); return; }
  const model = modelOf(current).model, dirs = heldAxes();
  // Held, but not sent until the unit's clock is known: the key still held then drives.
  if (!unitTime(current)) {
    keepClock();
    $("sending").textContent = `nothing yet: ${dirs.join(" + ")} waits for the time handshake with the unit`;
    return;
  }
  const said = [];
  for (const dir of dirs) {
    const mode = model[AXIS[dir]][dir], val = amountOf(AXIS[dir]);
    send(current, `drive ${dir}`, { message_type: 3 }, { pwm_ctrl: { mode, type: 1, val }, pin_setctrl: {} });
    said.push(`${dir} (mode ${mode}, ${val})`);
  }
  $("sending").textContent = `${said.join(" + ")} every ${SEND_PERIOD_MS} ms`;
}

// The axis let go of is ended at once, not left to the unit's watchdog: the throttle to rest,
// the steering straight. Once, and only where the page may drive.
function neutral(axis) {
  const n = current && modelOf(current).model[axis]?.neutral;
  if (!n || !connected || blocked(current) || !unitTime(current)) return;
  send(current, `${axis} neutral`, { message_type: 3 }, { pwm_ctrl: { mode: n[0], type: 1, val: n[1] }, pin_setctrl: {} });
}

function press(dir) {
  if (!mayDrive()) return;
  const why = blocked(current);
  if (why) { $("sending").textContent = "nothing: " + why; return; }
  if (held.includes(dir)) return;
  held.push(dir);
  markPad();
  driveOnce();
  if (!sender) sender = setInterval(driveOnce, SEND_PERIOD_MS);
}

function release(dir) {
  const i = held.indexOf(dir);
  if (i < 0) return;
  held.splice(i, 1);
  markPad();
  if (!held.some(d => AXIS[d] === AXIS[dir]) && sender) neutral(AXIS[dir]);
  if (!held.length) stopDriving();
}

function stopDriving(why) {
  const axes = new Set(held.map(d => AXIS[d]));
  held.length = 0;
  if (sender) {
    clearInterval(sender);
    sender = null;
    for (const axis of axes) neutral(axis);
  }
  markPad();
  $("sending").textContent = typeof why === "string" ? why : "nothing";
}

function markPad() {
  for (const b of document.querySelectorAll("#pad button")) b.classList.toggle("held", held.includes(b.dataset.dir));
}

// The answer to a button's command, beside the button (the list below keeps every refusal too).
function besideButton(p, text, kind) {
  if (p.unit !== current) return;
  $(p.note).textContent = text;
  $(p.note).className = "note-inline " + kind;
}

// Fleet actions: a stop of the units chosen, each its own request, with its answer beside the button.
function stopUnits(ids, why) {
  let sent = 0;
  for (const id of ids) if (send(id, "emergency stop", {}, { reason: why }, "estop", { fleet: true })) sent++;
  $("fleet-note").textContent = `STOP sent to ${sent} of ${ids.length}`;
  $("fleet-note").className = "note-inline " + (sent === ids.length ? "ok" : "bad");
  fleetAnswers = { asked: ids.length, applied: 0, other: [] };
}
let fleetAnswers = null;
function fleetAnswered(unit, d) {
  if (!fleetAnswers) return;
  if (d.result === "applied") fleetAnswers.applied++;
  else fleetAnswers.other.push(`${unit}: ${d.result} (${d.code})${d.reason ? " " + d.reason : ""}`);
  $("fleet-note").textContent = `STOP applied by ${fleetAnswers.applied} of ${fleetAnswers.asked}` +
    (fleetAnswers.other.length ? "; " + fleetAnswers.other.join("; ") : "");
  $("fleet-note").className = "note-inline " + (fleetAnswers.other.length ? "bad" : "ok");
}
$("stop-all").addEventListener("click", () => {
  const ids = [...units.keys()].sort();
  if (!ids.length) return;
  if (confirm(`Stop every unit (${ids.length})? Each must be re-armed to drive again.`))
    stopUnits(ids, "operator stopped the fleet on " + driver);
});
$("stop-selected").addEventListener("click", () => {
  const ids = [...picked].filter(id => units.has(id)).sort();
  if (ids.length) stopUnits(ids, "operator stopped the selected units on " + driver);
});
$("pick-all").addEventListener("change", () => {
  for (const id of units.keys()) if ($("pick-all").checked) picked.add(id); else picked.delete(id);
  render();
});

// --- an update rollout in waves (admin only; the bridge runs it as tools/rcunit-rollout does) ---
let rolloutState = null;
$("rollout-form").addEventListener("submit", async ev => {
  ev.preventDefault();
  const ids = [...picked].filter(id => units.has(id)).sort();
  const targets = ids.length ? ids : [...units.keys()].sort();
  const waves = $("rollout-waves").value.trim();
  if (!confirm(`Roll the update out to ${targets.length} unit${targets.length === 1 ? "" : "s"} in waves ${waves}?`)) return;
  $("rollout-note").textContent = "starting…";
  $("rollout-note").className = "note-inline";
  try {
    const r = await fetch("/rollout", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: $("rollout-url").value.trim(), manifest: $("rollout-manifest").value, waves,
        units: targets, allow_downgrade: $("rollout-downgrade").checked, tab }) });
    const answer = await r.json();
    if (!r.ok) throw new Error(answer.error || r.status);
    $("rollout-note").textContent = `started: ${answer.version} in ${answer.waves.length} wave${answer.waves.length === 1 ? "" : "s"}`;
    $("rollout-note").className = "note-inline ok";
  } catch (e) {
    $("rollout-note").textContent = "not started: " + e.message;
    $("rollout-note").className = "note-inline bad";
  }
});

function renderRollout() {
  const st = rolloutState;
  $("rollout-start").disabled = !connected || role !== "admin" || !!(st && st.running);
  if (!st || !st.waves) return;
  const body = $("rollout").tBodies[0];
  body.replaceChildren(...st.waves.flatMap((ids, n) => ids.map(id => {
    const tr = document.createElement("tr");
    tr.id = "rollout-" + id;
    const progress = st.units[id] || "";
    for (const text of [`${n + 1} of ${st.waves.length}`, id, progress]) tr.insertCell().textContent = text;
    tr.cells[2].className = progress.startsWith("good") ? "good" : progress.startsWith("FAILED") ? "failed" : "";
    return tr;
  })));
  $("rollout-log").textContent = [`${st.version} from ${st.url}, asked by ${st.by}` +
    (st.running ? " (under way)" : ""), ...st.lines].join("\n");
}

function emergencyStop() {
  // The unit view stops its unit; the fleet view every unit it knows: one said offline may be
  // running still (a broker that ends sends every unit's will).
  $("stop-note").hidden = true;
  const targets = current ? [current] : [...units.keys()];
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
// A gamepad where the browser offers one: its d-pad or left stick, like the keys, throttle and
// steering together, and only while a dead-man button is held.
let gamepadDirs = [], gamepadTimer = null;
function gamepadWants() {
  for (const g of navigator.getGamepads ? navigator.getGamepads() : []) {
    if (!g) continue;
    const b = i => !!(g.buttons[i] && g.buttons[i].pressed);
    if (!DEAD_MAN.some(b)) continue;
    const x = g.axes[0] || 0, y = g.axes[1] || 0;
    const dirs = [b(12) || y < -STICK ? "up" : b(13) || y > STICK ? "down" : null,
      b(14) || x < -STICK ? "left" : b(15) || x > STICK ? "right" : null].filter(Boolean);
    return { dirs, deadMan: true };
  }
  return { dirs: [], deadMan: false };
}
function pollGamepad() {
  const { dirs, deadMan } = gamepadWants();
  $("gamepad").textContent = deadMan ? "gamepad: dead-man held" : "gamepad: hold a shoulder button to drive";
  for (const dir of gamepadDirs) if (!dirs.includes(dir)) release(dir);
  for (const dir of dirs) if (!gamepadDirs.includes(dir)) press(dir);
  gamepadDirs = dirs.filter(d => held.includes(d));
}
window.addEventListener("gamepadconnected", () => { if (!gamepadTimer) gamepadTimer = setInterval(pollGamepad, 50); });

$("amount").addEventListener("input", () => { $("amount-text").textContent = $("amount").value; });
$("steer-amount").addEventListener("input", () => { $("steer-amount-text").textContent = $("steer-amount").value; });

// The sliders span the values that move the unit's model, and start in the middle.
function fitSliders() {
  const model = current ? modelOf(current).model : {};
  for (const [id, axis] of [["amount", "throttle"], ["steer-amount", "steer"]]) {
    const range = model[axis]?.range || [0, 255];
    const el = $(id);
    el.min = range[0];
    el.max = range[1];
    el.value = Math.round((range[0] + range[1]) / 2);
    $(id + "-text").textContent = el.value;
  }
}
$("estop").addEventListener("click", emergencyStop);
$("rearm").addEventListener("click", () => {
  // The latch the operator sees: should the unit be stopped again meanwhile, it refuses this one.
  const latch = unitState(current).status?.latch;
  const named = Number.isInteger(latch) && latch > 0;
  if (confirm(`Re-arm ${current}${named ? ` (latch ${latch})` : ""}? It stays at rest until the next drive command.`))
    send(current, named ? `re-arm latch ${latch}` : "re-arm", {}, named ? { latch } : null, "rearm", { note: "hold-note" });
});
$("release").addEventListener("click", () => send(current, "release", {}, null, "release", { note: "hold-note" }));
$("camera").addEventListener("click", () => {
  if (confirm(`Reload the camera page of ${current}?`)) send(current, "camera reload", { message_type: 2 }, EMPTY(), undefined, { note: "unit-note" });
});
$("reboot").addEventListener("click", () => {
  if (confirm(`Reboot ${current}? It goes offline until it is back.`)) send(current, "reboot", { message_type: 1 }, EMPTY(), undefined, { note: "unit-note" });
});
$("pin-form").addEventListener("submit", ev => {
  ev.preventDefault();
  const why = blocked(current);
  if (why) { reject(current, "pin", "not sent", why); return; }
  const pin = Number($("pin").value), val = Number($("pin-val").value);
  if (!Number.isInteger(pin) || pin < 0 || pin > 255) return;
  if (confirm(`Switch pin ${pin} ${val ? "on" : "off"} at ${current}?`))
    send(current, `pin ${pin} ${val}`, { message_type: 4 }, { pwm_ctrl: {}, pin_setctrl: { pin, val } }, undefined, { note: "pin-note" });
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
  pending.set(corr, { sent: Date.now(), what: `rename to ${id}`, unit: current, note: "rename-note" });
  ws.send(JSON.stringify({ type: "command", unit: current, corr, tab, payload: { device_id: { id, date: stamp(new Date()) } } }));
});

// --- the log: the bridge's audit of commands sent and changes seen ---
const LOG_ROWS = 200, LOG_EVERY_MS = 3000;
function logQuery(format) {
  const q = new URLSearchParams({ limit: LOG_ROWS });
  if ($("log-unit").value) q.set("unit", $("log-unit").value);
  if ($("log-kind").value) q.set("kind", $("log-kind").value);
  if ($("log-text").value) q.set("q", $("log-text").value);
  if (format) { q.set("format", format); q.set("limit", 1000); }
  return "/audit?" + q;
}

let logAsking = false;
async function loadLog() {
  $("log-csv").href = logQuery("csv");
  if (logAsking || !connected) return;
  logAsking = true;
  try {
    const r = await fetch(logQuery(), { cache: "no-store" });
    if (!r.ok) throw new Error(`${r.status} ${(await r.text()).trim()}`);
    const rows = await r.json();
    $("log").tBodies[0].replaceChildren(...rows.map(e => {
      const tr = document.createElement("tr");
      tr.className = e.kind;
      const elsewhere = e.bridge && e.bridge !== bridgeName ? `(at ${e.bridge})` : "";
      const who = [e.who, elsewhere].filter(Boolean).join(" ");
      for (const text of [new Date(e.at_ms).toLocaleString(), e.kind, e.unit, who, e.what, e.detail,
        e.reply === null ? (e.kind === "command" ? "no reply yet" : "") : e.reply]) tr.insertCell().textContent = text;
      return tr;
    }));
    $("log-error").textContent = "";
  } catch (e) {
    $("log-error").textContent = "log not read: " + e.message;
  } finally {
    logAsking = false;
  }
}
$("log-form").addEventListener("submit", ev => { ev.preventDefault(); loadLog(); });
setInterval(loadLog, LOG_EVERY_MS);

// --- views ---
function route() {
  stopDriving();
  const m = location.hash.match(/^#unit\/(.{14})$/);
  current = m ? decodeURIComponent(m[1]) : null;
  $("fleet-view").hidden = !!current;
  $("unit-view").hidden = !current;
  $("rejects").tBodies[0].innerHTML = "";
  resetDiag();
  for (const id of ["hold-note", "unit-note", "pin-note", "rename-note"]) $(id).textContent = "";
  if (diagOpen && current) askDiag();
  fitSliders();
  $("log-unit").value = current || "";
  loadLog();
  keepClock();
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

// What the page knows of a unit's link: "online" (green) only while it is known to answer,
// "stale" (amber) while it does not, "offline" as its status says, "unknown" (grey) while the
// bridge or the broker is away, with the reason.
function linkState(id, u) {
  const now = Date.now();
  if (!connected) return { state: "unknown", why: "bridge not connected" };
  if (!brokerUp) return { state: "unknown", why: "broker not connected" + (brokerWhy ? ` (${brokerWhy})` : "") };
  if (now - healthAt > BRIDGE_SILENT_MS) return { state: "unknown", why: `the bridge has said nothing for ${age(healthAt)}` };
  const st = u.status;
  if (st && st.status !== "online") return { state: "offline", why: st.reason || "" };
  if (!st && !u.report) return { state: "unknown", why: "nothing heard yet" };
  const h = health[id];
  if (!h || h.heard_ms === null) {
    const quiet = !u.reportAt || now - u.reportAt > STALE_MS;
    return quiet ? { state: "stale", why: "no report for " + age(u.reportAt) } : { state: "online", why: "" };
  }
  const since = now - healthAt;
  if (h.waiting_ms > 0 && h.waiting_ms + since >= LATE_MS)
    return { state: "stale", why: `no answer for ${seconds(h.waiting_ms + since)}` };
  const unheard = st && st.control === false ? STALE_MS : UNHEARD_MS;
  if (h.heard_ms + since > unheard) return { state: "stale", why: `nothing heard for ${seconds(h.heard_ms + since)}` };
  return { state: "online", why: "" };
}

function seconds(ms) { return ms < 120000 ? `${(ms / 1000).toFixed(1)} s` : age(Date.now() - ms); }

function linkText(id) {
  const h = health[id];
  if (!h) return "";
  const words = [h.heard_ms === null ? "never heard" : `heard ${seconds(h.heard_ms + Date.now() - healthAt)} ago`,
    `${h.unanswered} unanswered`];
  if (h.replies) words.push(`round trip ${Math.round(h.p50)} / ${Math.round(h.worst)} ms`);
  return words.join(" · ");
}

function stateText(u) {
  const st = u.status;
  if (!st) return u.report ? "reporting" : "?";
  if (st.status !== "online") return `offline (${st.reason || "?"})`;
  return st.estop ? `online, STOPPED (${st.estop_by || "?"})` : "online";
}

function latchText(st) {
  if (!st || !st.estop) return "";
  const by = { message: "by an emergency stop message", input: "by the stop input", battery: "by the battery (critical)" }[st.estop_by];
  const words = ["STOPPED", st.latch ? `(latch ${st.latch})` : "", by || "", st.estop_driver ? `from ${st.estop_driver}` : ""];
  return words.filter(Boolean).join(" ") + (st.estop_reason ? `: ${st.estop_reason}` : "")
    + (st.saved === false ? ". Not saved: a restart would lose it." : ".")
    + (st.safe_mode ? ` In safe mode: ${st.safe_mode_reason || "?"}.` : "");
}

function volts(v) { return Number.isFinite(v) ? `${v.toFixed(2)} V` : "?"; }

// The battery failsafe as the unit judges it, with the voltage of its last report. The limit is
// the unit's battery_low_limit: the status does not carry it, so its default is said as such.
function batteryText(u) {
  const st = u.status || {}, lv = st.levels || {};
  if (!st.battery) return "";
  const v = volts(parseFloat((u.report && u.report.body || {})["V:"]));
  const limit = Number.isFinite(lv.low_limit) ? `propulsion limited to ${Math.round(lv.low_limit * 100)} %`
    : "propulsion limited (to 50 %, unless the unit's battery_low_limit says otherwise)";
  const levels = `low below ${volts(lv.low_v)}, critical below ${volts(lv.critical_v)}`;
  if (st.battery === "ok") return `Battery ok: ${v} (${levels}).`;
  if (st.battery === "low") return `Battery LOW: ${v}, ${limit} (${levels}).`;
  if (st.battery === "critical") return `Battery CRITICAL: ${v} (${levels}); the unit is stopped, and a re-arm needs more than ${volts(lv.critical_v)} plus the unit's battery_hysteresis_v (0.3 V by default).`;
  return `Battery unknown: the power monitor does not answer; ${limit}, as when low.`;
}

const picked = new Set();   // the units checked in the fleet view
function row(id, u) {
  const st = u.status || {};
  const b = (u.report && u.report.body) || {};
  const link = linkState(id, u);
  const stale = link.state === "stale";
  const warn = st.levels && st.levels.warn_v;
  const v = parseFloat(b["V:"]);
  const tr = document.createElement("tr");
  tr.className = "unit " + link.state + (st.estop ? " stopped" : "");
  tr.id = "row-" + id;
  tr.dataset.unit = id;
  tr.dataset.state = link.state;
  const pick = tr.insertCell();
  pick.className = "pick";
  const box = document.createElement("input");
  box.type = "checkbox";
  box.id = "pick-" + id;
  box.checked = picked.has(id);
  box.addEventListener("click", ev => { ev.stopPropagation(); if (box.checked) picked.add(id); else picked.delete(id); render(); });
  pick.addEventListener("click", ev => ev.stopPropagation());
  pick.append(box);
  const cells = [id, modelOf(id).name ? `${modelOf(id).name} ${modelOf(id).code}` : modelOf(id).code, stateText(u), since(u),
    st.ip || b.ip || "", (st.version || b.version || "").trim(), isFinite(v) ? v.toFixed(2) : "",
    b["I:"] || "", b["Tem:"] || "", age(u.reportAt), [link.why, linkText(id)].filter(Boolean).join(" · "),
    st.driver || ""];
  cells.forEach((text, i) => {
    const td = tr.insertCell();
    td.textContent = text;
    if (i === 6) {
      td.className = "volts";
      if (st.battery === "low" || st.battery === "critical") td.classList.add(st.battery);
      else if (warn > 0 && v < warn) td.classList.add("low");
    }
    if (i === 10) td.className = "link";
  });
  tr.addEventListener("click", () => { location.hash = "#unit/" + id; });
  return tr;
}

// The units this page shows, for the bridge to probe; said again only when they change.
function watch() {
  const shown = JSON.stringify(current ? [current] : [...units.keys()].sort());
  if (!connected || shown === watching) return;
  watching = shown;
  ws.send(JSON.stringify({ type: "watch", units: JSON.parse(shown) }));
}

function render() {
  watch();
  $("banner").classList.toggle("shown", !connected);
  $("banner").textContent = connected ? "" : "Not connected to the console bridge: nothing is sent";
  $("broker").textContent = connected ? (brokerUp ? "broker connected" : "broker not connected") : "bridge not connected";
  $("broker").className = "pill " + (connected && brokerUp ? "ok" : "bad");
  $("broker").title = brokerWhy;
  $("me").textContent = "driver " + driver;
  $("me").title = role ? `signed in as ${user} (${role})` : "";
  $("role").textContent = role;
  $("estop").disabled = !connected;
  if (!current) {
    const body = $("fleet").tBodies[0];
    body.replaceChildren(...[...units.keys()].sort().flatMap(id => {
      try { return [row(id, units.get(id))]; } catch (e) { console.warn("console: row of", id, e); return []; }
    }));
    $("fleet-empty").hidden = units.size > 0;
    $("stop-selected").disabled = !connected || ![...picked].some(id => units.has(id));
    $("stop-selected").textContent = `Stop selected (${[...picked].filter(id => units.has(id)).length})`;
    $("stop-all").disabled = !connected || !units.size;
    $("pick-all").checked = units.size > 0 && [...units.keys()].every(id => picked.has(id));
    $("rollout-view").hidden = role !== "admin";
    renderRollout();
    plot("plot-fleet", column(fleetKept.points, 4), 0, $("fleet-span").value === "day" ? 86400000 : 3600000);
    const stopped = [...units.entries()].filter(([, u]) => u.status?.estop).map(([id, u]) =>
      `${id} (${u.status.estop_by || "?"}${u.status.estop_driver ? ", " + u.status.estop_driver : ""})`);
    $("fleet-stopped").textContent = stopped.length ? `STOPPED: ${stopped.join(", ")}` : "";
    $("fleet-stopped").hidden = !stopped.length;
    return;
  }
  const u = unitState(current), m = modelOf(current);
  $("unit-id").textContent = current;
  $("unit-model").textContent = m.kind ? `${m.kind} ${m.code}` : m.name ? `${m.name} ${m.code}` : `model ${m.code} (no drives)`;
  $("drive-note").textContent = m.model.note || (m.kind ? "" : "this model takes no drive commands");
  const link = linkState(current, u);
  $("unit-state").textContent = link.state === "unknown" ? "unknown" : link.state === "stale" ? "not answering" : stateText(u);
  $("unit-state").className = "pill " + ({ unknown: "unknown", stale: "warn", offline: "bad" }[link.state]
    || (u.status?.estop ? "bad" : "ok"));
  $("unit-state").dataset.state = link.state;
  $("unit-link").textContent = [link.why, linkText(current)].filter(Boolean).join(" · ") || "—";
  $("unit-link").className = "link " + link.state;
  const holder = u.status?.driver;
  $("unit-hold").textContent = !holder ? "No driver holds the unit." :
    holder === driver ? "You hold the unit." : `Held by another operator: ${holder}`;
  $("unit-clock").textContent = clockText(current);
  $("unit-latch").textContent = latchText(u.status);
  $("unit-latch").hidden = !u.status?.estop;
  $("unit-safe").textContent = u.status?.safe_mode && !u.status.estop ? `SAFE MODE: ${u.status.safe_mode_reason || "?"}` : "";
  $("unit-safe").hidden = !$("unit-safe").textContent;
  $("unit-battery").textContent = batteryText(u);
  $("unit-battery").className = "battery " + (u.status?.battery || "");
  const why = blocked(current);
  for (const el of [...document.querySelectorAll("#pad button"), $("amount"), $("steer-amount"), $("pin-switch")]) {
    el.disabled = !!why;
    el.title = why;
  }
  // Re-arm only for the driver who holds the unit, or anyone while nobody does: the unit's rule.
  const rearmWhy = !u.status?.estop ? "the unit is not stopped" : holder && holder !== driver ? `held by ${holder}` : "";
  $("rearm").disabled = !!rearmWhy || !may("rearm");
  $("release").disabled = !may("release");
  for (const [id, what] of [["camera", "camera reload"], ["reboot", "reboot"], ["rename-button", "rename"]]) {
    $(id).disabled = !may(what);
    $(id).title = may(what) ? "" : `not for a ${role}`;
  }
  $("rearm").title = rearmWhy;
  $("rearm").hidden = !u.status?.estop;
  const names = m.kind === "pan-tilt" ? { up: "tilt up", down: "tilt down", left: "pan left", right: "pan right" }
    : m.name === "tank" || m.name === "ship" ? { up: "forward", down: "back", left: "turn left", right: "turn right" }
    : { up: "forward", down: "reverse", left: "steer left", right: "steer right" };
  for (const b of document.querySelectorAll("#pad button")) b.title = names[b.dataset.dir];
  renderDiag();
  const span = $("plot-span").value;
  if (span === "live" || kept.unit !== current || kept.span !== span) {
    plot("plot-v", u.series.v, u.status?.levels?.warn_v);
    plot("plot-i", u.series.i);
    plot("plot-t", u.series.t);
    plot("plot-rtt", u.series.rtt);
  } else {
    const ms = span === "day" ? 86400000 : 3600000;
    plot("plot-v", column(kept.points, 1), u.status?.levels?.warn_v, ms);
    plot("plot-i", column(kept.points, 2), 0, ms);
    plot("plot-t", column(kept.points, 3), 0, ms);
    plot("plot-rtt", column(kept.points, 4), 0, ms);
  }
}

// Ticks of the time axis: a round step for the span, labelled with the local time.
const TICKS = [[15 * 60000, 60000], [2 * 3600000, 10 * 60000], [Infinity, 3 * 3600000]];
function plot(id, points, mark, span) {
  const c = $(id), g = c.getContext("2d"), w = c.width, h = c.height, pad = 28, axis = 14;
  g.clearRect(0, 0, w, h);
  g.fillStyle = "#555"; g.font = "12px sans-serif";
  g.fillText(c.dataset.label + (points.length ? `: ${points[points.length - 1][1].toFixed(2)}` : ": no data"), 4, 13);
  c.dataset.points = points.length;
  const now = Date.now();
  // Live: the last minutes, or less while there is less, so that fresh data fills the width.
  span = span || Math.min(PLOT_MS, Math.max(10000, points.length ? now - points[0][0] : 10000));
  const x = t => pad + (w - pad - 4) * (1 - (now - t) / span);
  const step = TICKS.find(([most]) => span <= most)[1];
  const labels = [];
  g.strokeStyle = "#ddd"; g.fillStyle = "#777"; g.font = "10px sans-serif";
  for (let t = Math.ceil((now - span) / step) * step; t <= now; t += step) {
    const d = new Date(t), text = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
    g.beginPath(); g.moveTo(x(t), 16); g.lineTo(x(t), h - axis); g.stroke();
    if (x(t) > pad + 10 && x(t) < w - 16) g.fillText(text, x(t) - 14, h - 2);
    labels.push(text);
  }
  c.dataset.axis = labels.join(" ");
  if (!points.length) return;
  let lo = Math.min(...points.map(p => p[1])), hi = Math.max(...points.map(p => p[1]));
  if (mark > 0) { lo = Math.min(lo, mark); hi = Math.max(hi, mark); }
  if (hi - lo < 1e-6) { lo -= 1; hi += 1; }
  const y = v => h - axis - 4 - (h - axis - 24) * (v - lo) / (hi - lo);
  g.fillStyle = "#555"; g.font = "12px sans-serif";
  g.fillText(hi.toFixed(1), 0, 26); g.fillText(lo.toFixed(1), 0, h - axis - 2);
  if (mark > 0) { g.strokeStyle = "#c62828"; g.setLineDash([4, 3]); g.beginPath(); g.moveTo(pad, y(mark)); g.lineTo(w, y(mark)); g.stroke(); g.setLineDash([]); }
  g.strokeStyle = "#1565c0"; g.lineWidth = 1.5; g.beginPath();
  // A gap of more than a few minutes (the unit away, the bridge down) is left open.
  points.forEach(([t, v], i) => (i && t - points[i - 1][0] < Math.max(180000, span / 100) ? g.lineTo(x(t), y(v)) : g.moveTo(x(t), y(v))));
  g.stroke();
  g.lineWidth = 1;
  if (points.length === 1) { g.fillStyle = "#1565c0"; g.fillRect(x(points[0][0]) - 2, y(points[0][1]) - 2, 4, 4); }
}

// --- history: the bridge's store, over the last hour or day ---
const HISTORY_EVERY_MS = 10000;
let kept = { unit: null, span: "", points: null, at: 0 }, fleetKept = { span: "", points: null, at: 0 };
async function loadHistory(unit, span, into, note) {
  try {
    const r = await fetch(`/history?${new URLSearchParams(unit ? { unit, span } : { span })}`, { cache: "no-store" });
    if (!r.ok) throw new Error(`${r.status} ${(await r.text()).trim()}`);
    const answer = await r.json(), skew = Date.now() - answer.now;
    into.points = answer.points.map(p => [p[0] + skew, ...p.slice(1)]);
    $(note).textContent = "";
  } catch (e) {
    $(note).textContent = "history not read: " + e.message;
    $(note).className = "note-inline bad";
  }
  render();
}
function keepHistory() {
  if (!connected) return;
  const span = $("plot-span").value;
  if (current && span !== "live" && (kept.unit !== current || kept.span !== span || Date.now() - kept.at > HISTORY_EVERY_MS)) {
    if (kept.unit !== current || kept.span !== span) kept.points = null;
    Object.assign(kept, { unit: current, span, at: Date.now() });
    loadHistory(current, span, kept, "plot-note");
  }
  const fleetSpan = $("fleet-span").value;
  if (!current && (fleetKept.span !== fleetSpan || Date.now() - fleetKept.at > HISTORY_EVERY_MS)) {
    if (fleetKept.span !== fleetSpan) fleetKept.points = null;
    Object.assign(fleetKept, { span: fleetSpan, at: Date.now() });
    loadHistory("", fleetSpan, fleetKept, "fleet-plot-note");
  }
}
setInterval(keepHistory, 1000);
for (const id of ["plot-span", "fleet-span"]) $(id).addEventListener("change", () => { keepHistory(); render(); });
const column = (points, n) => (points || []).filter(p => p[n] !== null).map(p => [p[0], p[n]]);

// --- the diagnostics panel: the unit's diag answer, its report rate and log level ---
const DIAG_PARTS = ["identity", "motion", "counters", "faults", "log", "link", "host", "settings"];
const TAIL_EVERY_MS = 2000, TAIL_LINES = 100;
let diagOpen = false, diagAnswer = null, diagUrl = "", tailAsking = null;

// Feedback beside the control that asked.
function panelNote(p, text, kind) {
  const el = $(p.panel);
  if (!el) return;
  el.textContent = text;
  el.className = "note-inline " + (kind || "");
}

function panelAnswered(unit, p, d) {
  if (p.tail) tailAsking = null;
  if (unit !== current) return;
  const words = `${d.result} (${d.code})${d.reason ? ": " + d.reason : ""}`;
  if (d.result !== "applied") {
    panelNote(p, words, "bad");
    return;
  }
  if (p.tail) {
    if (d.log && Array.isArray(d.log.lines)) $("diag-tail").textContent = d.log.lines.map(String).join("\n");
    return;
  }
  if (p.what !== "diagnostics") {
    panelNote(p, words, "ok");
    return;
  }
  diagAnswer = d;
  panelNote(p, `answer of ${new Date().toLocaleTimeString()}` + (d.code === 77 ? ` (cut: ${JSON.stringify(d.left_out)})` : ""), "ok");
  showDiag(unit, d);
}

function cell(tr, text) { tr.insertCell().textContent = text; }
function valueText(v) { return v !== null && typeof v === "object" ? JSON.stringify(v) : String(v); }

// Every text comes from the unit: set as text, never as markup.
function showDiag(unit, d) {
  const parts = DIAG_PARTS.filter(name => d[name] && typeof d[name] === "object").map(name => {
    const box = document.createElement("section");
    box.className = "diag-part";
    box.id = "diag-" + name;
    const h = document.createElement("h3");
    h.textContent = name;
    const table = document.createElement("table");
    const part = d[name];
    if (name === "faults" && Array.isArray(part.lines)) {
      for (const f of part.lines) { const tr = table.insertRow(); cell(tr, valueText(f.at)); cell(tr, valueText(f.level)); cell(tr, valueText(f.text)); }
      if (!part.lines.length) cell(table.insertRow(), "no fault");
    } else {
      for (const [k, v] of Object.entries(part)) {
        if (name === "log" && k === "lines") continue;
        const tr = table.insertRow(); cell(tr, k); cell(tr, valueText(v));
      }
    }
    box.append(h, table);
    if (name === "log" && Array.isArray(part.lines)) {
      const pre = document.createElement("pre");
      pre.className = "tail";
      pre.textContent = part.lines.map(String).join("\n");
      box.append(pre);
      $("diag-tail").textContent = pre.textContent;
    }
    return box;
  });
  $("diag-parts").replaceChildren(...parts);
  if (diagUrl) URL.revokeObjectURL(diagUrl);
  diagUrl = URL.createObjectURL(new Blob([JSON.stringify(d, null, 1)], { type: "application/json" }));
  $("diag-download").href = diagUrl;
  $("diag-download").download = `${unit}-diagnostics-${stamp(new Date())}.json`;
  $("diag-download").hidden = false;
}

function askDiag() {
  if (!current) return;
  panelNote({ panel: "diag-note" }, "asking…");
  send(current, "diagnostics", {}, {}, "diag", { panel: "diag-note" });
}

function tail() {
  // One tail asked at a time; a unit gathering an answer refuses another as busy.
  if (!diagOpen || !current || !connected || !unitTime(current)) return;
  if (tailAsking && Date.now() - tailAsking < 10000) return;
  tailAsking = Date.now();
  send(current, "log tail", {}, { parts: ["log"], lines: TAIL_LINES }, "diag", { panel: "diag-note", tail: true });
}
setInterval(tail, TAIL_EVERY_MS);

function resetDiag() {
  diagAnswer = null;
  tailAsking = null;
  $("diag-parts").replaceChildren();
  $("diag-tail").textContent = "";
  $("diag-download").hidden = true;
  for (const id of ["diag-note", "rates-note", "log-level-note"]) $(id).textContent = "";
}

$("diag-open").addEventListener("click", () => {
  diagOpen = !diagOpen;
  $("diag").hidden = !diagOpen;
  $("diag-open").textContent = diagOpen ? "Hide" : "Show";
  $("diag-open").setAttribute("aria-expanded", String(diagOpen));
  if (diagOpen) { askDiag(); tail(); }
});
$("diag-refresh").addEventListener("click", askDiag);

function askRates(body, what) {
  panelNote({ panel: "rates-note" }, "asking…");
  send(current, what, {}, body, "rates", { panel: "rates-note" });
}
$("rates-form").addEventListener("submit", ev => {
  ev.preventDefault();
  const period = Number($("rates-period").value), duration = Number($("rates-duration").value);
  askRates({ report_period_s: period, duration_s: duration }, `report every ${period} s for ${duration} s`);
});
$("rates-now").addEventListener("click", () => askRates({ now: true }, "one report now"));
$("rates-reset").addEventListener("click", () => askRates({ reset: true }, "report period reset"));

function askLog(body, what) {
  panelNote({ panel: "log-level-note" }, "asking…");
  send(current, what, {}, body, "log", { panel: "log-level-note" });
}
$("log-level-form").addEventListener("submit", ev => {
  ev.preventDefault();
  const level = $("log-level").value, duration = Number($("log-duration").value);
  askLog({ level, duration_s: duration }, `log level ${level} for ${duration} s`);
});
$("log-level-reset").addEventListener("click", () => askLog({ reset: true }, "log level reset"));

function renderDiag() {
  for (const el of document.querySelectorAll("#rates-form button, #rates-form input, #log-level-form button, #log-level-form select, #log-level-form input")) {
    const what = el.closest("form").id === "rates-form" ? "rates" : "log";
    el.disabled = !may(what);
    el.title = may(what) ? "" : `not for a ${role}`;
  }
  $("diag-refresh").disabled = !may("diag");
}

setInterval(() => { keepClock(); render(); }, 1000);
route();
connect();
