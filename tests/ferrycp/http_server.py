#!/usr/bin/env python3
"""A small HTTP server for the ferrycp tests, on a free loopback port.

Serves the files of a directory (GET), and stores a POSTed body under the
request's path in the same directory. With --user/--password it asks for
basic authentication; GET /status/NNN answers with status NNN; --rate caps
the bytes a second of file bodies; --cert/--key serve HTTPS. Prints the port
it listens on, then serves until killed.
"""
import argparse
import base64
import functools
import http.server
import os
import ssl
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, auth=None, rate=0, **kwargs):
        self.auth = auth
        self.rate = rate
        super().__init__(*args, **kwargs)

    def log_message(self, fmt, *args):
        pass

    def authorised(self):
        if self.auth is None:
            return True
        if self.headers.get("Authorization") == "Basic " + self.auth:
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="ferry"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def do_GET(self):
        if self.path.startswith("/status/"):
            self.send_error(int(self.path[len("/status/"):]))
            return
        if self.authorised():
            super().do_GET()

    def copyfile(self, source, outputfile):
        if self.rate <= 0:
            return super().copyfile(source, outputfile)
        chunk = max(1, self.rate // 10)
        while True:
            data = source.read(chunk)
            if not data:
                return
            outputfile.write(data)
            outputfile.flush()
            time.sleep(0.1)

    def do_POST(self):
        if not self.authorised():
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        name = os.path.basename(self.path.rstrip("/")) or "upload"
        with open(os.path.join(self.directory, name), "wb") as f:
            f.write(body)
        with open(os.path.join(self.directory, name + ".headers"), "w") as f:
            f.write(str(self.headers))
        reply = b"stored " + name.encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("directory")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--rate", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    auth = None
    if a.user is not None:
        auth = base64.b64encode(f"{a.user}:{a.password}".encode()).decode()
    handler = functools.partial(Handler, directory=a.directory, auth=auth, rate=a.rate)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
