#!/usr/bin/env python3
"""A stand-in for the product website on loopback, over https, for the self-update tests.

    update_site.py --root DIR --tls CERT KEY [--port N]

Serves GET /latest-release.json from DIR/latest-release.json and GET /releases/NAME from
DIR/releases/NAME, byte for byte; anything else is a 404. DIR/rules.json, read again for every
request, changes how one path answers:

    {"/latest-release.json": {"status": 302, "location": "https://elsewhere/"},
     "/releases/X.run": {"extra": 1, "chunk": 65536, "pause": 0.01, "hold_after": 300000}}

status/location: answer with that status (and Location) and no body; extra: that many bytes
appended to the file; chunk/pause: send the body in pieces with a pause between them;
hold_after: after that many bytes, wait until DIR/go exists before sending the rest (DIR/held
appears while waiting).

Every request is appended to DIR/requests.jsonl as {"path", "user_agent"}. Prints
"READY <port>" once listening.
"""

import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = "."


def rules():
    try:
        with open(os.path.join(ROOT, "rules.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "user_agent": self.headers.get("User-Agent")}) + "\n")
        rule = rules().get(self.path, {})
        if "status" in rule:
            self.send_response(rule["status"])
            if "location" in rule:
                self.send_header("Location", rule["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/latest-release.json":
            name = "latest-release.json"
        elif self.path.startswith("/releases/") and "/" not in self.path[len("/releases/"):]:
            name = os.path.join("releases", self.path[len("/releases/"):])
        else:
            name = None
        path = os.path.join(ROOT, name) if name else None
        if not path or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        body += b"x" * rule.get("extra", 0)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        chunk = rule.get("chunk", 1 << 20)
        hold = rule.get("hold_after")
        sent = 0
        try:
            while sent < len(body):
                if hold is not None and sent >= hold:
                    open(os.path.join(ROOT, "held"), "w").close()
                    while not os.path.exists(os.path.join(ROOT, "go")):
                        time.sleep(0.02)
                    hold = None
                end = min(len(body), sent + chunk)
                if hold is not None and sent < hold:
                    end = min(end, hold)
                self.wfile.write(body[sent:end])
                self.wfile.flush()
                sent = end
                if rule.get("pause"):
                    time.sleep(rule["pause"])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client stopped reading on purpose

    def handle_error(self, request, client_address):
        pass


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    ROOT = args.root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*args.tls)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
