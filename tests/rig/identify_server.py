#!/usr/bin/env python3
"""Stand-in HTTP servers for finding and testing LM Studio, and for the HTTP client's tests.

    identify_server.py --listen HOST:PORT:KIND [--listen ...] [--tls CERT KEY] [--quiet]

Every --listen opens one server on HOST:PORT (port 0 picks a free one) answering as KIND:

  v1         LM Studio 0.4: GET /api/v1/models and /api/v0/models both answer
  v0         LM Studio 0.3: /api/v1/models is an unknown endpoint (404), /api/v0/models answers
  redirect   every listing is a 302 to another host
  status500  the v1 listing's body with status 500
  notobject  200 with a JSON array as the body
  silent     accepts the connection, reads the request and never answers
  lab        paths for the HTTP client's own tests (see Lab below)

Once every server listens, one line goes to standard output:
"READY <port> <port> ..." (in the order of --listen). Each request is logged to standard error
unless --quiet.
The servers run until the process is ended (by the test, through its pid).
"""

import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Listings in LM Studio's own formats (its REST docs), with one model loaded in each.
V1_LISTING = {"models": [
    {"type": "llm", "publisher": "google", "key": "google/gemma-4-26b-a4b",
     "display_name": "Gemma 4 26B A4B", "architecture": "gemma4",
     "quantization": {"name": "Q4_K_M", "bits_per_weight": 4}, "size_bytes": 17990911801,
     "params_string": "26B-A4B",
     "loaded_instances": [{"id": "google/gemma-4-26b-a4b",
                           "config": {"context_length": 4096, "eval_batch_size": 512,
                                      "parallel": 4, "flash_attention": True}}],
     "max_context_length": 262144, "format": "gguf"},
    {"type": "llm", "publisher": "qwen", "key": "qwen/qwen3-8b", "display_name": "Qwen3 8B",
     "architecture": "qwen3", "quantization": {"name": "Q4_K_M", "bits_per_weight": 4},
     "size_bytes": 5027783488, "params_string": "8B", "loaded_instances": [],
     "max_context_length": 40960, "format": "gguf"},
    {"type": "embedding", "publisher": "nomic-ai", "key": "text-embedding-nomic-embed-text-v1.5",
     "display_name": "Nomic Embed Text v1.5", "quantization": {"name": "Q4_0", "bits_per_weight": 4},
     "size_bytes": 84106624, "loaded_instances": [], "max_context_length": 2048, "format": "gguf"},
]}

V0_LISTING = {"object": "list", "data": [
    {"id": "qwen2-vl-7b-instruct", "object": "model", "type": "vlm", "publisher": "mlx-community",
     "arch": "qwen2_vl", "compatibility_type": "mlx", "quantization": "4bit",
     "state": "not-loaded", "max_context_length": 32768},
    {"id": "meta-llama-3.1-8b-instruct", "object": "model", "type": "llm",
     "publisher": "lmstudio-community", "arch": "llama", "compatibility_type": "gguf",
     "quantization": "Q4_K_M", "state": "loaded", "max_context_length": 131072,
     "loaded_context_length": 4096},
    {"id": "text-embedding-nomic-embed-text-v1.5", "object": "model", "type": "embeddings",
     "publisher": "nomic-ai", "arch": "nomic-bert", "compatibility_type": "gguf",
     "quantization": "Q4_0", "state": "not-loaded", "max_context_length": 2048},
]}

QUIET = False

UNKNOWN_ENDPOINT = {"error": "Unexpected endpoint or method. (GET /api/v1/models)"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    kind = "v1"

    def log_message(self, fmt, *args):
        if QUIET:
            return
        sys.stderr.write("%s:%d %s\n" % (self.server.server_address[0],
                                         self.server.server_address[1], fmt % args))

    def reply(self, status, value, headers=()):
        body = value if isinstance(value, bytes) else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for name, v in headers:
            self.send_header(name, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def hang(self):
        # Hold the connection open without a byte of answer until the client gives up.
        while True:
            time.sleep(3600)

    def handle_listing(self):
        path = self.path.split("?")[0]
        kind = self.kind
        if kind == "silent":
            self.hang()
        if kind == "redirect":
            return self.reply(302, b"", [("Location", "http://192.0.2.1:1234" + path)])
        if kind == "notobject":
            return self.reply(200, [V1_LISTING])
        if path == "/api/v1/models":
            if kind == "v0":
                return self.reply(404, UNKNOWN_ENDPOINT)
            return self.reply(500 if kind == "status500" else 200, V1_LISTING)
        if path == "/api/v0/models":
            return self.reply(500 if kind == "status500" else 200, V0_LISTING)
        return self.reply(404, {"error": "Unexpected endpoint or method. (%s %s)" % (self.command, path)})

    # --- Lab: the HTTP client's tests -------------------------------------------------------
    #   /echo          the request as JSON: method, path, headers (lower-case names), body
    #   /bytes?n=N     N bytes of "x"; &chunked=1 without a length; &pause=S between 64 KiB
    #                  chunks; &status=C answers with that status
    #   /redirect      302 to /echo
    #   /hang          never answers
    def handle_lab(self):
        from urllib.parse import parse_qs, urlsplit
        parts = urlsplit(self.path)
        q = {k: v[-1] for k, v in parse_qs(parts.query).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if parts.path == "/echo":
            return self.reply(200, {"method": self.command, "path": self.path,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": body.decode("utf-8", "replace")})
        if parts.path == "/redirect":
            return self.reply(302, b"", [("Location", "/echo")])
        if parts.path == "/hang":
            self.hang()
        if parts.path == "/bytes":
            n = int(q.get("n", "0"))
            pause = float(q.get("pause", "0"))
            self.send_response(int(q.get("status", "200")))
            self.send_header("Content-Type", "application/octet-stream")
            chunked = q.get("chunked") == "1"
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(n))
            self.end_headers()
            sent = 0
            try:
                while sent < n:
                    piece = b"x" * min(65536, n - sent)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                    self.wfile.flush()
                    sent += len(piece)
                    if pause:
                        time.sleep(pause)
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            return None
        return self.reply(404, {"error": "no such lab path"})

    def handle_any(self):
        if self.kind == "lab":
            return self.handle_lab()
        return self.handle_listing()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that gives up mid-answer is what several tests do on purpose.
        if not QUIET:
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", required=True, help="HOST:PORT:KIND")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    global QUIET
    QUIET = args.quiet
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
    servers = []
    for listen in args.listen:
        host, port, kind = listen.rsplit(":", 2)
        handler = type("Handler_" + kind, (Handler,), {"kind": kind})
        server = Server((host, int(port)), handler)
        if context:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
