#!/usr/bin/env python3
"""A small HTTP server for the ferrycp tests, on a free loopback port.

Serves the files of a directory (GET), and stores a POSTed body under the
request's path in the same directory. With --user/--password it asks for
basic authentication; GET /status/NNN answers with status NNN; --rate caps
the bytes a second of file bodies; --cert/--key serve HTTPS. Prints the port
it listens on, then serves until killed.

Files are served with a strong ETag (size and modification time) and
Last-Modified, and a Range of the form bytes=N- is answered with 206 when its
If-Range (if any) names the current ETag or date. Hostile modes for clients
that retry and continue:
  --cut-every N     close the connection after N body bytes of each answer
  --cut-first N     the same, for the first answer only
  --swap-after-cut  after the first cut answer, FILE.next (if any) replaces
                    FILE (a new version with a new ETag)
  --range-200       ignore Range: always the whole file with 200
  --weak-etag       the ETag is weak (W/"...") and no Last-Modified is sent
  --first-429 S     the first GET is answered 429 with Retry-After S
  --log FILE        one line a request: "GET <path> range=<Range or -> t=<time>
                    n=<serial>", and "sent <bytes> n=<serial>" once a file
                    answer's body is over
"""
import argparse
import base64
import email.utils
import threading
import functools
import http.server
import os
import ssl
import time


class Hostile:
    """What the hostile modes remember across requests."""

    def __init__(self, a):
        self.cut_every = a.cut_every
        self.cut_first = a.cut_first
        self.answers = 0
        self.swap_after_cut = a.swap_after_cut
        self.range_200 = a.range_200
        self.weak_etag = a.weak_etag
        self.first_429 = a.first_429
        self.log = a.log
        self.lock = threading.Lock()
        self.gets = 0
        self.swapped = False

    def write_log(self, line):
        if self.log:
            with self.lock, open(self.log, "a") as f:
                f.write(line + "\n")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, auth=None, rate=0, hostile=None, **kwargs):
        self.auth = auth
        self.rate = rate
        self.hostile = hostile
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
        h = self.hostile
        with h.lock:
            h.gets += 1
            self.serial = h.gets
            first = h.gets == 1
        h.write_log("GET %s range=%s t=%.3f n=%d" % (self.path, self.headers.get("Range", "-"), time.time(),
                                                     self.serial))
        if self.path.startswith("/status/"):
            self.send_error(int(self.path[len("/status/"):]))
            return
        if first and h.first_429 is not None:
            self.send_response(429)
            self.send_header("Retry-After", str(h.first_429))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not self.authorised():
            return
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            super().do_GET()
            return
        self.send_file(path)

    def send_file(self, path):
        h = self.hostile
        with open(path, "rb") as f:
            st = os.fstat(f.fileno())
            size = st.st_size
            etag = '"%x-%x"' % (size, st.st_mtime_ns)
            if h.weak_etag:
                etag = "W/" + etag
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
            start = 0
            rng = self.headers.get("Range", "")
            if_range = self.headers.get("If-Range")
            if (rng.startswith("bytes=") and rng.endswith("-") and not h.range_200 and
                    (if_range is None or if_range in (etag, modified))):
                start = int(rng[len("bytes="):-1])
                if start >= size:
                    start = 0
            self.send_response(206 if start > 0 else 200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size - start))
            self.send_header("ETag", etag)
            if not h.weak_etag:
                self.send_header("Last-Modified", modified)
            if start > 0:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            self.end_headers()
            f.seek(start)
            with h.lock:
                h.answers += 1
                cut = h.cut_first if h.answers == 1 and h.cut_first > 0 else h.cut_every
            sent = 0
            chunk = max(1, self.rate // 10) if self.rate > 0 else 65536
            try:
                while True:
                    want = chunk
                    if cut > 0:
                        want = min(want, cut - sent)
                        if want <= 0:
                            break
                    data = f.read(want)
                    if not data:
                        break
                    self.wfile.write(data)
                    sent += len(data)
                    if self.rate > 0:
                        self.wfile.flush()
                        time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError):
                pass
            h.write_log("sent %d n=%d" % (sent, self.serial))
            if start + sent < size:
                # Cut: the client sees fewer bytes than announced.
                self.close_connection = True
                with h.lock:
                    swap = h.swap_after_cut and not h.swapped
                    h.swapped = h.swapped or swap
                if swap and os.path.exists(path + ".next"):
                    os.replace(path + ".next", path)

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
    ap.add_argument("--cut-every", type=int, default=0)
    ap.add_argument("--cut-first", type=int, default=0)
    ap.add_argument("--swap-after-cut", action="store_true")
    ap.add_argument("--range-200", action="store_true")
    ap.add_argument("--weak-etag", action="store_true")
    ap.add_argument("--first-429", type=int)
    ap.add_argument("--log")
    a = ap.parse_args()
    auth = None
    if a.user is not None:
        auth = base64.b64encode(f"{a.user}:{a.password}".encode()).decode()
    handler = functools.partial(Handler, directory=a.directory, auth=auth, rate=a.rate, hostile=Hostile(a))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
