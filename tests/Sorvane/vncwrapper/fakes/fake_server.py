#!/usr/bin/python3 -S
"""Fake screen-sharing server: listens on 127.0.0.1 at its -rfbport port,
greets each client with a known banner and then echoes what it receives."""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from fake_common import Fake, option  # noqa: E402

BANNER = b"RFB 003.008\n"


def serve(conn):
    with conn:
        conn.sendall(BANNER)
        while True:
            data = conn.recv(4096)
            if not data:
                return
            conn.sendall(data)


def main():
    fake = Fake("drellmont")
    fake.start_or_exit()
    port = int(option(sys.argv, "-rfbport") or "0")
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    fake.log("listening %d" % port)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
