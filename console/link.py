"""The health of each unit's link as the bridge sees it: when the unit was last heard, what it has
not answered, and the round trips of its replies over the last minute.

A link is a plain dict (new_link); every function takes the time from the steady clock, in
seconds, so that tests can give their own.
"""

WINDOW_S = 60       # the round trips and the unanswered counted are those of the last minute
LATE_S = 1          # a request waiting this long counts as unanswered
GIVE_UP_S = 5       # and this long, it is no longer waited for
MAX_WAITING = 256   # requests waited for per unit; beyond, the oldest is given up


def new_link():
    return {"heard": None, "waiting": {}, "rtts": [], "lost": [], "probe": None}


def heard(link, now):
    link["heard"] = now


def sent(link, key, now):
    """A request to the unit that a reply with this key answers."""
    waiting = link["waiting"]
    if len(waiting) >= MAX_WAITING:
        oldest = min(waiting, key=waiting.get)
        give_up(link, oldest, now)
    waiting[key] = now


def answered(link, key, now):
    """A reply from the unit; its round trip in ms, or None when it answers nothing waited for."""
    link["heard"] = now
    at = link["waiting"].pop(key, None)
    if key == link["probe"]:
        link["probe"] = None
    if at is None:
        return None
    ms = (now - at) * 1000
    link["rtts"].append((now, ms))
    return ms


def give_up(link, key, now):
    del link["waiting"][key]
    link["lost"].append(now)
    if key == link["probe"]:
        link["probe"] = None


def expire(link, now):
    for key, at in list(link["waiting"].items()):
        if now - at > GIVE_UP_S:
            give_up(link, key, now)
    link["rtts"] = [(t, ms) for t, ms in link["rtts"] if now - t <= WINDOW_S]
    link["lost"] = [t for t in link["lost"] if now - t <= WINDOW_S]


def probe_due(link):
    """Whether the bridge may ask the unit for its clock again: one probe waits at a time."""
    return link["probe"] is None


def summary(link, now):
    """What the pages show: ms since the unit was last heard (None: never), the age of the
    oldest request it has not answered yet, the count unanswered in the last minute, and the
    median and worst round trip of its replies in that minute (None without replies)."""
    expire(link, now)
    rtts = sorted(ms for _, ms in link["rtts"])
    ages = [now - at for at in link["waiting"].values()]
    return {
        "heard_ms": None if link["heard"] is None else round((now - link["heard"]) * 1000),
        "waiting_ms": round(max(ages) * 1000) if ages else 0,
        "unanswered": len(link["lost"]) + sum(1 for age in ages if age >= LATE_S),
        "p50": round(rtts[(len(rtts) - 1) // 2], 1) if rtts else None,
        "worst": round(rtts[-1], 1) if rtts else None,
        "replies": len(rtts),
    }
