#!/usr/bin/python3
"""An FTP server for the ferryfs tests and the demonstration (pyftpdlib).

usage: ftp_server.py ADDRESS ROOT [--anonymous PERM] [--user NAME PASSWORD PERM]...
                     [--rate BYTES_PER_SECOND] [--size-off BYTES]
                     [--cut-every BYTES [--change-at-cut]] [--log PATH]

Listens on ADDRESS at a port of the system's choice, serves ROOT to every
user, and prints "port N" on standard output once it accepts connections.
With --rate, every data connection moves at most that many bytes a second
each way, as over a link of that speed. With --size-off, the answer to SIZE
is the file's size plus BYTES (negative: less), as from a server whose
listing is stale or that counts another way.

With --cut-every, every download's data connection is reset after that many
bytes, as by a link that drops, and the server answers 426; with
--change-at-cut the file is also rewritten at the first cut (the same size,
other bytes, another modification time), as by someone replacing it. With
--log, every command a client sends is appended to PATH as one line
"SESSION COMMAND ARGUMENT" (a password as '*'), SESSION numbering the
control connections.
"""
import errno
import itertools
import logging
import os
import socket
import struct
import warnings
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib import handlers
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def _safe_repr_info(original):
    # pyftpdlib describes a session for its debug lines even when they
    # are not shown, and fails to when the file it wrote is already closed
    # (a full disk): the failure would drop the "426 No space left" reply.
    def repr_info(self, *args, **kwargs):
        try:
            return original(self, *args, **kwargs)
        except ValueError:
            return "closed data channel"
    return repr_info


FTPHandler.get_repr_info = _safe_repr_info(FTPHandler.get_repr_info)


class _ReadWriteError(handlers._FileReadWriteError):
    # pyftpdlib wraps a failed file read or write in an error without its
    # errno and then answers "426 None; transfer aborted.": this one keeps
    # the cause, and the errno is told in words, so the reply names it
    # ("No space left on device") as other servers' replies do.
    def __init__(self, err):
        super().__init__(err.errno, err.strerror)


def _strerror(err, original=handlers._strerror):
    return os.strerror(err) if isinstance(err, int) else original(err)


handlers._FileReadWriteError = _ReadWriteError
handlers._strerror = _strerror


class _UnbufferedFS(AbstractedFS):
    # Files written go to the system unbuffered: a write that fails (a full
    # disk) fails at once, and the close cannot fail again on the bytes left
    # in a buffer, which would lose the reply that says why.
    def open(self, filename, mode):
        return open(filename, mode, buffering=0 if "w" in mode or "a" in mode else -1)


class _SizeOffHandler(FTPHandler):
    # Answers SIZE with a size that is not the file's.
    size_off = 0

    def ftp_SIZE(self, path):
        respond = self.respond

        def shifted(resp, *args, **kwargs):
            if resp.startswith("213 "):
                resp = "213 %d" % max(0, int(resp[4:]) + self.size_off)
            respond(resp, *args, **kwargs)

        self.respond = shifted
        try:
            return super().ftp_SIZE(path)
        finally:
            del self.respond


class _CuttingDTPHandler(DTPHandler):
    # Resets the data connection of a download after `cut` bytes.
    cut = 0
    change = False
    changed = False

    def send(self, data):
        if self.receive or self.tot_bytes_sent + len(data) < self.cut:
            return super().send(data)
        sent = super().send(data[:self.cut - self.tot_bytes_sent])
        if self.tot_bytes_sent < self.cut:
            return sent
        if self.change and not _CuttingDTPHandler.changed:
            _CuttingDTPHandler.changed = True
            name = self.file_obj.name
            size = os.path.getsize(name)
            with open(name, "r+b", buffering=0) as f:
                f.write(bytes((i * 7 + 3) % 251 for i in range(size)))
            st = os.stat(name)
            os.utime(name, (st.st_atime, st.st_mtime - 3600))
        # A reset rather than an orderly close, as a dropped link gives.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raise handlers._FileReadWriteError(OSError(errno.ECONNRESET, os.strerror(errno.ECONNRESET)))


_sessions = itertools.count(1)


def _logging_handler(base, path):
    class Logging(base):
        def on_connect(self):
            self.session = next(_sessions)
            super().on_connect()

        def pre_process_command(self, line, cmd, arg):
            with open(path, "a") as f:
                f.write("%d %s %s\n" % (self.session, cmd, "*" if cmd == "PASS" else arg or ""))
            return super().pre_process_command(line, cmd, arg)

    return Logging


def main(argv):
    address, root = argv[1], argv[2]
    warnings.filterwarnings("ignore", "write permissions assigned to anonymous user")
    auth = DummyAuthorizer()
    rate = 0
    size_off = 0
    cut = 0
    change = False
    log = None
    i = 3
    while i < len(argv):
        if argv[i] == "--anonymous":
            auth.add_anonymous(root, perm=argv[i + 1])
            i += 2
        elif argv[i] == "--user":
            auth.add_user(argv[i + 1], argv[i + 2], root, perm=argv[i + 3])
            i += 4
        elif argv[i] == "--size-off":
            size_off = int(argv[i + 1])
            i += 2
        elif argv[i] == "--cut-every":
            cut = int(argv[i + 1])
            i += 2
        elif argv[i] == "--change-at-cut":
            change = True
            i += 1
        elif argv[i] == "--log":
            log = argv[i + 1]
            i += 2
        elif argv[i] == "--rate":
            rate = int(argv[i + 1])
            i += 2
        else:
            sys.exit("unknown argument: " + argv[i])
    logging.basicConfig(level=logging.ERROR)
    handler = FTPHandler
    if size_off != 0:
        handler = _SizeOffHandler
        handler.size_off = size_off
    if log is not None:
        handler = _logging_handler(handler, log)
    handler.authorizer = auth
    handler.abstracted_fs = _UnbufferedFS
    handler.banner = "ferryfs test server ready"
    handler.auth_failed_timeout = 0.1
    if rate > 0:
        ThrottledDTPHandler.read_limit = rate
        ThrottledDTPHandler.write_limit = rate
        handler.dtp_handler = ThrottledDTPHandler
    if cut > 0:
        _CuttingDTPHandler.cut = cut
        _CuttingDTPHandler.change = change
        handler.dtp_handler = _CuttingDTPHandler
        handler.use_sendfile = False
    server = FTPServer((address, 0), handler)
    server.max_cons = 64
    print("port", server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
