"""What the Python tests and benches of the tools and the console share: free loopback ports,
waiting for a condition with a deadline (never a fixed sleep), MQTT clients without Nagle's
delay, the processes they start and stop, and Chromium under a name of its own."""
import os
import shutil
import signal
import socket
import subprocess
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


def no_delay(client):
    """Every socket the paho client opens (reconnects too) sends small packets at once: with Nagle's
    algorithm a packet written after one not yet acknowledged waits for the peer's delayed ACK."""
    client.on_socket_open = lambda c, userdata, sock: sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def clean_env():
    # The unit refuses settings it does not know, and the console's are RCUNIT_CONSOLE_*.
    return {k: v for k, v in os.environ.items() if not k.startswith("RCUNIT_")}


def stop(proc):
    """Ends a process this test started: SIGTERM, and SIGKILL after 10 s."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def private_chromium(root, name):
    """Chromium under a name of its own (name), in root.

    A unit runs `pkill chromium` at start; tests shim it, but any unit started elsewhere on
    this machine without the shim would end every process named chromium, this test's browser
    among them. A hard link named otherwise, beside links to the files Chromium loads from its
    own folder, is not matched. Falls back to the installed program where linking fails."""
    real = os.path.realpath("/usr/lib/chromium/chromium")
    folder = os.path.join(root, "chromium-bin")
    try:
        os.mkdir(folder)
        for entry in os.listdir(os.path.dirname(real)):
            if entry != os.path.basename(real):
                os.symlink(os.path.join(os.path.dirname(real), entry), os.path.join(folder, entry))
        os.link(real, os.path.join(folder, name))
        return os.path.join(folder, name)
    except OSError:
        return shutil.which("chromium") or "/usr/bin/chromium"
