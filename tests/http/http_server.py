#!/usr/bin/env python3
"""A small HTTP(S) server for the transfer tests, on loopback only.

Prints "PORT <n>" once it listens. Every request is appended to the log file:
    REQ <method> <raw path>
    H <name>: <value>          (one per header)
    BODY <length> <sha256>     (requests with a body)
    END
Routes (paths are percent-decoded before use):
    GET  /files/<p>                 the file <root>/<p>, 404 when missing
    GET  /auth/files/<p>            as /files/, behind basic authentication
    GET  /auth/redirect-other/<p>   (authenticated) 302 to http://localhost:<port>/files/<p>
    GET  /redirect/<p>              302 to /files/<p>
    GET  /loop                      302 to /loop, for ever
    GET  /stall                     headers and 10 body bytes, then silence
    GET  /silent                    reads the request, never answers
    GET  /status/<code>             an answer with that status and a short page
    GET  /short                     announces 100000 body bytes, sends 10, closes
    POST /upload/<name>             stores the body in <root>/uploads/<name>
    POST /auth/upload/<name>        as /upload/, behind basic authentication
"""
import argparse
import base64
import hashlib
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ferry-test/1"

    def log_message(self, *args):
        pass

    def _log(self, body=None):
        lines = ["REQ %s %s" % (self.command, self.path)]
        for name, value in self.headers.items():
            lines.append("H %s: %s" % (name, value))
        if body is not None:
            lines.append("BODY %d %s" % (len(body), hashlib.sha256(body).hexdigest()))
        lines.append("END")
        with LOG_LOCK, open(ARGS.log, "a") as f:
            f.write("\n".join(lines) + "\n")

    def _plain(self, code, text, extra=()):
        data = text.encode()
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def _authorised(self):
        if ARGS.password is None:
            self._plain(401, "authentication required\n", [("WWW-Authenticate", 'Basic realm="ferry"')])
            return False
        expected = "Basic " + base64.b64encode(("%s:%s" % (ARGS.user, ARGS.password)).encode()).decode()
        if self.headers.get("Authorization") == expected:
            return True
        self._plain(401, "authentication required\n", [("WWW-Authenticate", 'Basic realm="ferry"')])
        return False

    def _local(self, rel):
        rel = urllib.parse.unquote(rel)
        full = os.path.realpath(os.path.join(ARGS.root, rel))
        if not full.startswith(os.path.realpath(ARGS.root) + os.sep):
            return None
        return full

    def _send_file(self, rel):
        full = self._local(rel)
        if full is None or not os.path.isfile(full):
            self._plain(404, "no such file\n")
            return
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        with open(full, "rb") as f:
            if ARGS.cert:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
            else:
                offset = 0
                while offset < size:
                    sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                    if sent <= 0:
                        break
                    offset += sent

    def _redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        self._log()
        path = self.path.split("?", 1)[0]
        if path.startswith("/files/"):
            self._send_file(path[len("/files/"):])
        elif path.startswith("/auth/files/"):
            if self._authorised():
                self._send_file(path[len("/auth/files/"):])
        elif path.startswith("/auth/redirect-other/"):
            if self._authorised():
                port = self.server.server_address[1]
                scheme = "https" if ARGS.cert else "http"
                self._redirect("%s://localhost:%d/files/%s" % (scheme, port, path[len("/auth/redirect-other/"):]))
        elif path.startswith("/redirect/"):
            self._redirect("/files/" + path[len("/redirect/"):])
        elif path == "/loop":
            self._redirect("/loop")
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(600)
        elif path == "/silent":
            time.sleep(600)
        elif path.startswith("/status/") and path[len("/status/"):].isdigit():
            self._plain(int(path[len("/status/"):]), "an error page, never a file's content\n")
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        else:
            self._plain(404, "no such route\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        self._log(body)
        path = self.path.split("?", 1)[0]
        if path.startswith("/auth/upload/"):
            if not self._authorised():
                return
            path = path[len("/auth"):]
        if not path.startswith("/upload/"):
            self._plain(404, "no such route\n")
            return
        name = urllib.parse.unquote(path[len("/upload/"):])
        target = os.path.join(ARGS.root, "uploads", os.path.basename(name) or "unnamed")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(body)
        self._plain(200, "stored %d bytes\n" % len(body))


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--credentials", help="file holding user:password for the /auth/ routes")
    ARGS = p.parse_args()
    ARGS.user, ARGS.password = "", None
    if ARGS.credentials:
        with open(ARGS.credentials) as f:
            ARGS.user, _, ARGS.password = f.read().rstrip("\n").partition(":")
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
