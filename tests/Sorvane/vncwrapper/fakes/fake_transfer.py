#!/usr/bin/python3 -S
"""Fake file-transfer program: reads its "ftp://user:password@host:port" URL
and switches, connects to 127.0.0.1 at its -p= main port and sends the
20-byte channel text naming its controller id and the URL's port."""
import os
import socket
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from fake_common import Fake, prefixed  # noqa: E402


def channel_text(cid, port):
    text = "%d_%d_%d_" % (cid, port, cid + port)
    return (text + "0" * 20)[:20].encode("ascii")


def main():
    fake = Fake("pelliwick")
    fake.start_or_exit()
    url = urllib.parse.urlsplit(sys.argv[1])
    fake.log("url scheme=%s user=%s password=%s host=%s port=%s" % (
        url.scheme, url.username, urllib.parse.unquote(url.password or ""), url.hostname, url.port))
    main_port = int(prefixed(sys.argv, "-p=") or "0")
    cid = int(prefixed(sys.argv, "-i=") or "0")
    if fake.mode == "noconnect":
        time.sleep(3600)
    with socket.create_connection(("127.0.0.1", main_port)) as conn:
        conn.sendall(channel_text(cid, url.port or 0))
        fake.log("sent")
        conn.recv(1)
    time.sleep(3600)


main()
