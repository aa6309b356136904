"""The console's audit trail and events log: every command the bridge sends (who, when, which
unit, what, the unit's reply) and every change it sees, in one SQLite file.

One connection, shared by the bridge's threads under a lock; every write is committed at once, so
that a bridge that dies loses nothing it had told a page.
"""
import csv
import io
import json
import sqlite3
import threading
import time

SCHEMA = """
CREATE TABLE IF NOT EXISTS audit (
    id INTEGER PRIMARY KEY,
    at_ms INTEGER NOT NULL,          -- this computer's clock, ms since 1970
    kind TEXT NOT NULL,              -- 'command' or 'event'
    unit TEXT NOT NULL DEFAULT '',   -- '' for the broker and the bridge
    who TEXT NOT NULL DEFAULT '',    -- the driver named in the command, or the cause of an event
    what TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT '', -- the command as sent, or what the event says
    reply TEXT,                      -- the unit's reply, or why the bridge did not send it; NULL while none came
    page TEXT NOT NULL DEFAULT '',
    corr TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS audit_at ON audit (at_ms);
CREATE INDEX IF NOT EXISTS audit_unit ON audit (unit, at_ms);
CREATE INDEX IF NOT EXISTS audit_reply ON audit (page, corr);
CREATE TABLE IF NOT EXISTS telemetry (
    at_ms INTEGER NOT NULL,
    unit TEXT NOT NULL,              -- '' for the fleet's count of units online
    v REAL, i REAL, t REAL,          -- battery V, current A, CPU temperature; NULL where not read
    rtt REAL                         -- the unit's last round trip, ms; for the fleet, the units online
);
CREATE INDEX IF NOT EXISTS telemetry_unit ON telemetry (unit, at_ms);
"""
THIN_AFTER_MS = 3600 * 1000   # points older than this are thinned to one a minute
MAX_POINTS = 20000            # the most one history query returns
COLUMNS = ("id", "at_ms", "kind", "unit", "who", "what", "detail", "reply")
MAX_ROWS = 1000     # the most one query returns
DAY_MS = 86400 * 1000


class Store:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.executescript(SCHEMA)

    def add(self, kind, what, unit="", who="", detail="", reply=None, page="", corr="", at_ms=None):
        with self.lock:
            self.db.execute("INSERT INTO audit (at_ms, kind, unit, who, what, detail, reply, page, corr) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            (int(at_ms if at_ms is not None else time.time() * 1000), kind, unit, who, what,
                             detail, reply, page, corr))

    def answered(self, page, corr, reply):
        """The reply to the command a page sent with this correlation; False when none waits."""
        with self.lock:
            cursor = self.db.execute("UPDATE audit SET reply = ? WHERE id = (SELECT max(id) FROM audit "
                                     "WHERE kind = 'command' AND page = ? AND corr = ? AND reply IS NULL)",
                                     (reply, page, corr))
            return cursor.rowcount > 0

    def forget_older(self, days, now_ms=None):
        """Removes what is older than days; the count removed."""
        now_ms = now_ms if now_ms is not None else time.time() * 1000
        with self.lock:
            return self.db.execute("DELETE FROM audit WHERE at_ms < ?", (int(now_ms - days * DAY_MS),)).rowcount

    def rows(self, unit="", kind="", text="", limit=MAX_ROWS):
        """The newest rows first, filtered by unit, kind and a text in who, what, detail or reply."""
        where, args = [], []
        if unit:
            where.append("unit = ?")
            args.append(unit)
        if kind:
            where.append("kind = ?")
            args.append(kind)
        if text:
            where.append("(instr(who, ?) OR instr(what, ?) OR instr(detail, ?) OR instr(coalesce(reply, ''), ?))")
            args += [text] * 4
        sql = f"SELECT {', '.join(COLUMNS)} FROM audit"
        if where:
            sql += " WHERE " + " AND ".join(where)
        sql += " ORDER BY id DESC LIMIT ?"
        args.append(max(1, min(int(limit), MAX_ROWS)))
        with self.lock:
            return [dict(zip(COLUMNS, r)) for r in self.db.execute(sql, args)]

    def add_point(self, unit, v, i, t, rtt, at_ms=None):
        with self.lock:
            self.db.execute("INSERT INTO telemetry (at_ms, unit, v, i, t, rtt) VALUES (?, ?, ?, ?, ?, ?)",
                            (int(at_ms if at_ms is not None else time.time() * 1000), unit, v, i, t, rtt))

    def thin(self, days, now_ms=None):
        """Removes the points older than days, and of those older than an hour keeps the first of
        each minute and unit; the count removed."""
        now_ms = int(now_ms if now_ms is not None else time.time() * 1000)
        with self.lock:
            gone = self.db.execute("DELETE FROM telemetry WHERE at_ms < ?", (now_ms - days * DAY_MS,)).rowcount
            before = now_ms - THIN_AFTER_MS
            gone += self.db.execute("DELETE FROM telemetry WHERE at_ms < ? AND rowid NOT IN (SELECT min(rowid) "
                                    "FROM telemetry WHERE at_ms < ? GROUP BY unit, at_ms / 60000)",
                                    (before, before)).rowcount
            return gone

    def points(self, unit, since_ms):
        """[at_ms, v, i, t, rtt] of a unit ('' for the fleet) since since_ms, oldest first."""
        with self.lock:
            rows = self.db.execute("SELECT at_ms, v, i, t, rtt FROM telemetry WHERE unit = ? AND at_ms >= ? "
                                   "ORDER BY at_ms DESC LIMIT ?", (unit, int(since_ms), MAX_POINTS)).fetchall()
        return [list(r) for r in reversed(rows)]

    def close(self):
        with self.lock:
            self.db.close()


def spreadsheet_safe(value):
    """A cell as text that a spreadsheet shows and never runs: one that it would read as a
    formula (=, +, -, @, or a tab or return first) gets a leading apostrophe."""
    text = "" if value is None else str(value)
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") else text


def as_csv(rows):
    out = io.StringIO()
    writer = csv.writer(out)
    writer.writerow(["time (UTC)", "kind", "unit", "who", "what", "detail", "reply"])
    for r in rows:
        at = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(r["at_ms"] / 1000)) + f".{r['at_ms'] % 1000:03d}"
        writer.writerow([spreadsheet_safe(v) for v in (at, r["kind"], r["unit"], r["who"], r["what"], r["detail"],
                                                       r["reply"])])
    return out.getvalue()


def command_words(request, payload):
    """What a command asks, in the log's words."""
    if request:
        return request
    if "device_id" in payload:
        return "rename to " + str(payload["device_id"].get("id"))
    head, body = payload.get("head", {}), payload.get("body") or {}
    kind = {1: "reboot", 2: "camera reload", 3: "drive", 4: "pin"}.get(head.get("message_type"), "command")
    if kind == "drive":
        pwm = body.get("pwm_ctrl") or {}
        return f"drive mode {pwm.get('mode')} val {pwm.get('val')}"
    if kind == "pin":
        pin = body.get("pin_setctrl") or {}
        return f"pin {pin.get('pin')} {pin.get('val')}"
    return kind


def reply_words(data):
    words = f"{data.get('result', '?')} ({data.get('code', '?')})"
    return words + (f" {data['reason']}" if data.get("reason") else "")


def status_events(before, after):
    """The changes between two statuses of a unit, as (what, who, detail) for the events log."""
    before = before or {}
    events = []
    if after.get("status") != before.get("status"):
        if after.get("status") == "online":
            events.append(("online", "", f"version {after.get('version', '?')}, ip {after.get('ip', '?')}"))
        else:
            events.append(("offline", "", after.get("reason", "")))
    if after.get("status") != "online":
        return events
    if after.get("estop") and (not before.get("estop") or after.get("latch") != before.get("latch")):
        events.append(("stopped", after.get("estop_driver", ""),
                       f"latch {after.get('latch')} by {after.get('estop_by', '?')}: {after.get('estop_reason', '')}"))
    elif before.get("estop") and not after.get("estop") and before.get("status") == "online":
        events.append(("re-armed", "", f"latch {before.get('latch')}"))
    if after.get("driver") != before.get("driver"):
        if before.get("driver") and before.get("status") == "online":
            events.append(("hold released", before["driver"], ""))
        if after.get("driver"):
            events.append(("hold taken", after["driver"], ""))
    if after.get("battery") != before.get("battery") and after.get("battery"):
        events.append(("battery " + after["battery"], "", json.dumps(after.get("levels", {}), sort_keys=True)))
    return events
