#!/usr/bin/python3 -S
"""Fake screen-sharing server: listens on 127.0.0.1 at its -rfbport port,
greets each client with a known banner and then echoes what it receives; in
stream mode (FAKE_STREAM) it sends its stream after the banner instead and
reads the viewer's. It logs "listening <port>" and the moment it listens
("listening mono_ns=<n>"); when the port is taken it logs "bind failed
<port>" and exits with status 5.

FAKE_DRELLMONT_BIND_DELAY   seconds to wait before it binds (a slow start)
FAKE_DRELLMONT_BIND_GATE    a path: it binds once that file exists
FAKE_DRELLMONT_BIND_RETRY=1 a taken port is tried again every 50 ms instead
FAKE_DRELLMONT_IGNORE_TERM=1 SIGTERM is ignored (only SIGKILL ends it)
"""
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import time  # noqa: E402

from fake_common import (ENDLESS, ENDLESS_CHUNK, ENDLESS_PAUSE, Fake, Progress, option,  # noqa: E402
                         stream_bytes, stream_mode, stream_over, stream_size)

BANNER = b"RFB 003.008\n"


def endless_stream(fake, conn):
    chunk = stream_bytes("drellmont", ENDLESS_CHUNK)

    def send():
        try:
            conn.sendall(BANNER)
            while True:
                conn.sendall(chunk)
                time.sleep(ENDLESS_PAUSE)
        except OSError:
            pass

    threading.Thread(target=send, daemon=True).start()
    progress = Progress(fake)
    try:
        while True:
            got = conn.recv(65536)
            if not got:
                break
            progress.add(len(got))
    except OSError:
        pass
    progress.ended()


def serve(fake, conn):
    with conn:
        size = stream_size()
        if size == ENDLESS:
            endless_stream(fake, conn)
            return
        if stream_mode():
            stream_over(fake, conn, "drellmont", "tamblor", head=BANNER)
            return
        conn.sendall(BANNER)
        while True:
            data = conn.recv(4096)
            if not data:
                return
            conn.sendall(data)


def listen(fake, port):
    time.sleep(float(os.environ.get("FAKE_DRELLMONT_BIND_DELAY", "0") or 0))
    gate = os.environ.get("FAKE_DRELLMONT_BIND_GATE", "")
    while gate and not os.path.exists(gate):
        time.sleep(0.01)
    failed = False
    while True:
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            srv.bind(("127.0.0.1", port))
            srv.listen(8)
            return srv
        except OSError:
            srv.close()
            if not failed:
                fake.log("bind failed %d" % port)
                failed = True
            if os.environ.get("FAKE_DRELLMONT_BIND_RETRY") != "1":
                sys.exit(5)
            time.sleep(0.05)


def main():
    if os.environ.get("FAKE_DRELLMONT_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    fake = Fake("drellmont")
    fake.start_or_exit()
    port = int(option(sys.argv, "-rfbport") or "0")
    srv = listen(fake, port)
    fake.mark("listening")
    fake.log("listening %d" % port)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(fake, conn), daemon=True).start()


main()
