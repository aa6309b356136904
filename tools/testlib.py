"""What the Python tests of the tools and the console share: free loopback ports, and waiting for
a condition with a deadline (never a fixed sleep)."""
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(condition, seconds=30, what="condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    value = condition()
    if not value:
        raise AssertionError(f"timed out waiting for {what}")
    return value
