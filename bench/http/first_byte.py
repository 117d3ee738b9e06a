#!/usr/bin/env python3
"""Time to the first byte on standard output: ferrycp URL - against curl -s URL,
on the tests' HTTP server (loopback) serving a file at a capped rate, in the
same run, taking turns. Prints the median of each and their ratio.

usage: first_byte.py FERRYCP HTTP_SERVER_PY [RUNS]
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time


def first_byte(cmd):
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    fd = p.stdout.fileno()
    select.select([fd], [], [], 60)
    got = os.read(fd, 65536)
    t = time.monotonic() - start
    total = len(got)
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        total += len(chunk)
    p.wait()
    end = time.monotonic() - start
    if p.returncode != 0 or not got:
        sys.exit("failed: %s (status %d)" % (" ".join(cmd), p.returncode))
    return t, end, total


def main():
    ferrycp, server = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "f.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        srv = subprocess.Popen([sys.executable, server, d, "--rate", "1000000"], stdout=subprocess.PIPE)
        port = int(srv.stdout.readline())
        url = "http://127.0.0.1:%d/f.bin" % port
        try:
            ours, curls = [], []
            for _ in range(runs):
                ours.append(first_byte([ferrycp, "-q", url, "-"]))
                curls.append(first_byte(["curl", "-s", url]))
        finally:
            srv.kill()
    f = statistics.median(t for t, _, _ in ours)
    c = statistics.median(t for t, _, _ in curls)
    fe = statistics.median(e for _, e, _ in ours)
    ce = statistics.median(e for _, e, _ in curls)
    print("first byte: ferrycp %.3f s, curl %.3f s, ratio %.2f" % (f, c, f / c))
    print("whole copy (4 MiB at 1 MB/s): ferrycp %.3f s, curl %.3f s" % (fe, ce))


if __name__ == "__main__":
    main()
