#!/usr/bin/env python3
"""A stand-in for the camera page, served on the loopback interface.

Every GET is appended to the request file as its request target, exactly as it arrived
("/?dev=AB0202CDEFGHIJ", percent-encoding kept), one line each, flushed at once. The port it
listens on is written to the port file once it accepts connections.

    camera_page.py --requests FILE --port-file FILE [--port N]
"""
import argparse
import http.server
import os
import threading

PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>camera</title><link rel="icon" href="data:,"></head>
<body><p>camera page</p></body></html>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with lock, open(args.requests, "a", encoding="utf-8") as out:
                out.write(self.path + "\n")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(PAGE)))
            # A reload must reach us, never a cache.
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(PAGE)

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write("%d\n" % server.server_address[1])
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
