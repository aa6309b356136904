#!/usr/bin/env python3
"""A small local HTTP(S) server for the configuration service and for downloads.

POST /api/v1/device/config answers with a JSON reply (a full reply by default). With --serve,
GET serves the files of a directory. Every request is recorded as one JSON line: method, path,
headers (a list of [name, value] in the order received) and body.

  tools/config_server.py --port 8080
  tools/config_server.py --port-file port --record requests.jsonl --reply '{"errCode":5,"data":{}}'

Python 3 standard library only.
"""

import argparse
import http.server
import json
import os
import posixpath
import select
import signal
import ssl
import sys
import threading
import time
import urllib.parse

CONFIG_PATH = "/api/v1/device/config"

DEFAULT_REPLY = {
    "errCode": 0,
    "errMsg": "ok",
    "data": {
        "enable_buzzer": True,
        "force_version": "1.0.0",
        "warn_voltage": 11.1,
        "err_voltage": 10.5,
        "shot_speed": 0.5,
    },
}

NOT_FOUND_PAGE = b"<html><body><h1>404 Not Found</h1></body></html>\n"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port to bind (default: a free one)")
    p.add_argument("--port-file", help="write the bound port to this file once listening")
    p.add_argument("--record", default="-", help="append one JSON line per request here (default: stdout)")
    reply = p.add_mutually_exclusive_group()
    reply.add_argument("--reply", help="the configuration reply body, sent as it stands")
    reply.add_argument("--reply-file", help="file holding the configuration reply body")
    p.add_argument("--status", type=int, default=200, help="HTTP status of the configuration reply")
    p.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering any request")
    p.add_argument("--never-answer", action="store_true",
                   help="read and record each request, then hold the connection without answering")
    p.add_argument("--chunk", type=int, default=0,
                   help="send bodies chunked, in pieces of this many bytes, each flushed on its own")
    p.add_argument("--chunk-pause", type=float, default=0.0, help="seconds between chunks")
    p.add_argument("--serve", help="directory whose files GET serves")
    p.add_argument("--redirect", action="append", default=[], metavar="FROM=TO",
                   help="answer requests for path FROM with 302 and Location TO (repeatable)")
    p.add_argument("--cert", help="certificate file (PEM): serve HTTPS")
    p.add_argument("--key", help="private key file (PEM) of --cert")
    args = p.parse_args()
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    if args.chunk < 0:
        p.error("--chunk must not be negative")
    args.redirects = {}
    for r in args.redirect:
        src, sep, dst = r.partition("=")
        if not sep or not src.startswith("/") or not dst:
            p.error(f"--redirect {r!r}: expected FROM=TO with FROM a path")
        args.redirects[src] = dst
    if args.reply_file:
        with open(args.reply_file, "rb") as f:
            args.reply_body = f.read()
    elif args.reply is not None:
        args.reply_body = args.reply.encode()
    else:
        args.reply_body = json.dumps(DEFAULT_REPLY, separators=(",", ":")).encode()
    return args


class Recorder:
    def __init__(self, target):
        self.lock = threading.Lock()
        self.out = sys.stdout if target == "-" else open(target, "a", encoding="utf-8")

    def write(self, entry):
        with self.lock:
            self.out.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.out.flush()


def make_handler(args, recorder, stopping):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "config_server"
        sys_version = ""

        def setup(self):
            super().setup()
            if isinstance(self.connection, ssl.SSLSocket):
                self.connection.do_handshake()

        def log_message(self, format, *a):
            sys.stderr.write("config_server: %s %s\n" % (self.address_string(), format % a))

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def hold(self):
            # Until the client gives up (or the server stops).
            sock = self.connection
            while not stopping.is_set():
                readable, _, _ = select.select([sock], [], [], 0.2)
                if readable:
                    try:
                        if not sock.recv(4096):
                            return
                    except OSError:
                        return

        def send_body(self, status, body, content_type, extra=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Connection", "close")
            if args.chunk:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.close_connection = True
            if self.command == "HEAD":
                return
            if not args.chunk:
                self.wfile.write(body)
                return
            for i in range(0, len(body), args.chunk):
                piece = body[i:i + args.chunk]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                if args.chunk_pause:
                    time.sleep(args.chunk_pause)
            self.wfile.write(b"0\r\n\r\n")

        def answer(self):
            body = self.read_body()
            recorder.write({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "backslashreplace"),
            })
            if args.never_answer:
                self.hold()
                self.close_connection = True
                return
            if args.delay:
                time.sleep(args.delay)
            path = urllib.parse.urlsplit(self.path).path
            if path in args.redirects:
                self.send_body(302, b"", "text/plain", [("Location", args.redirects[path])])
            elif path == CONFIG_PATH and self.command == "POST":
                self.send_body(args.status, args.reply_body, "application/json")
            elif self.command in ("GET", "HEAD") and args.serve:
                self.serve_file(path)
            else:
                self.send_body(404, NOT_FOUND_PAGE, "text/html")

        def serve_file(self, path):
            rel = posixpath.normpath(urllib.parse.unquote(path)).lstrip("/")
            full = os.path.join(args.serve, rel)
            if rel.startswith("..") or not rel or rel == "." or not os.path.isfile(full):
                self.send_body(404, NOT_FOUND_PAGE, "text/html")
                return
            with open(full, "rb") as f:
                self.send_body(200, f.read(), "application/octet-stream")

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        sys.stderr.write("config_server: %s: %s\n" % (client_address[0], sys.exc_info()[1]))


def main():
    args = parse_args()
    stopping = threading.Event()
    recorder = Recorder(args.record)
    server = Server((args.host, args.port), make_handler(args, recorder, stopping))
    scheme = "http"
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # The handshake runs in the request's thread, so a stuck client holds up no other.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    sys.stderr.write("config_server: listening on %s://%s:%d\n" % (scheme, args.host, port))
    sys.stderr.flush()

    def stop(*_):
        stopping.set()
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever()
    finally:
        stopping.set()
        server.server_close()


if __name__ == "__main__":
    main()
