"""The console's operators: accounts with a role and a salted password hash, in one file of the
console's state, and the signed session a sign-in gives.

Accounts file: one `name role scrypt$n$r$p$salt$hash` line each (hex salt and hash), mode 0600.
A session is `<payload>.<signature>`: the payload the name and the expiry, the signature an
HMAC of it with the secret kept in the state directory, so that a session outlives a restart of
the bridge and a removed account ends its sessions at once.
"""
import base64
import hashlib
import hmac
import json
import os
import secrets
import time

ROLES = ("viewer", "operator", "admin")
# What each role may send: the emergency stop is open to every role, and so is asking a unit
# for its diagnostics (it changes nothing); setting its rates and log level is an operator's.
MAY = {
    "viewer": {"estop", "diag"},
    "operator": {"estop", "rearm", "release", "time", "drive", "pin", "diag", "rates", "log"},
    "admin": {"estop", "rearm", "release", "time", "drive", "pin", "reboot", "camera reload", "rename",
              "diag", "rates", "log"},
}
SCRYPT = {"n": 2 ** 14, "r": 8, "p": 1}
SESSION_S = 12 * 3600


def name_problem(name):
    """As the unit takes a driver name: the operator's part of it, 1 to 32 printable ASCII
    characters, none of blank or '/' (which parts it from the tab)."""
    if not isinstance(name, str) or not 1 <= len(name) <= 32:
        return "must be 1 to 32 characters"
    if any(not 33 <= ord(c) <= 126 or c == "/" for c in name):
        return "must be printable ASCII characters other than blank and '/'"
    return ""


def hashed(password, salt=None):
    salt = salt if salt is not None else secrets.token_bytes(16)
    digest = hashlib.scrypt(password.encode(), salt=salt, dklen=32, **SCRYPT)
    return f"scrypt${SCRYPT['n']}${SCRYPT['r']}${SCRYPT['p']}${salt.hex()}${digest.hex()}"


def password_fits(password, stored):
    try:
        kind, n, r, p, salt, digest = stored.split("$")
        if kind != "scrypt":
            return False
        given = hashlib.scrypt(password.encode(), salt=bytes.fromhex(salt), n=int(n), r=int(r), p=int(p),
                               dklen=len(digest) // 2)
    except (ValueError, MemoryError):
        return False
    return hmac.compare_digest(given.hex(), digest)


def read(path):
    """name -> (role, hash); a file that is not there holds no account. Raises ValueError on a
    line that cannot be read."""
    found = {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = list(f)
    except FileNotFoundError:
        return found
    for n, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split()
        if len(parts) != 3 or parts[1] not in ROLES or name_problem(parts[0]):
            raise ValueError(f"{path}:{n}: expected: name role hash (role one of {', '.join(ROLES)})")
        found[parts[0]] = (parts[1], parts[2])
    return found


def add(path, name, role, password):
    """Adds the account, or gives an existing one this role and password."""
    problem = name_problem(name)
    if problem:
        raise ValueError(f"the name {problem}")
    if role not in ROLES:
        raise ValueError(f"the role must be one of {', '.join(ROLES)}")
    if not password:
        raise ValueError("the password is empty")
    found = read(path)
    found[name] = (role, hashed(password))
    os.makedirs(os.path.dirname(path) or ".", mode=0o700, exist_ok=True)
    temporary = path + ".new"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write("# rcunit console accounts: name role hash (add with rcconsole.py --add-account)\n")
        for who, (their_role, their_hash) in sorted(found.items()):
            f.write(f"{who} {their_role} {their_hash}\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)


def secret(path):
    """The sessions' key, made at the first start, readable by the console's user only."""
    try:
        with open(path, "rb") as f:
            key = f.read()
        if len(key) >= 32:
            return key
    except FileNotFoundError:
        pass
    key = secrets.token_bytes(32)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key)
    return key


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def session_for(key, name, now=None):
    payload = b64(json.dumps({"n": name, "e": int((now or time.time()) + SESSION_S)}).encode())
    return payload + "." + b64(hmac.new(key, payload.encode(), hashlib.sha256).digest())


def session_name(key, session, now=None):
    """The operator a session was given to, or None: forged, altered or expired."""
    if not isinstance(session, str) or session.count(".") != 1 or len(session) > 512:
        return None
    payload, signature = session.split(".")
    if not hmac.compare_digest(b64(hmac.new(key, payload.encode(), hashlib.sha256).digest()), signature):
        return None
    try:
        data = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
        name, expiry = data["n"], data["e"]
    except (ValueError, KeyError, TypeError):
        return None
    if not isinstance(expiry, int) or expiry < (now or time.time()) or name_problem(name):
        return None
    return name
