"""What the Python tests of the tools and the console share: free loopback ports, waiting for
a condition with a deadline (never a fixed sleep), and MQTT clients without Nagle's delay."""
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


def no_delay(client):
    """Every socket the paho client opens (reconnects too) sends small packets at once: with Nagle's
    algorithm a packet written after one not yet acknowledged waits for the peer's delayed ACK."""
    client.on_socket_open = lambda c, userdata, sock: sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client
