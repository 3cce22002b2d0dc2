#!/usr/bin/python3 -S
"""Fake file-transfer program: reads its "ftp://user:password@host:port" URL
and switches, connects to 127.0.0.1 at its -p= main port and sends the
20-byte channel text naming its controller id and the URL's port.

FAKE_FTP="put:<local file>:<name>|get:<name>|..." makes it an FTP client
(python3 ftplib) behind the channel instead: every connection it opens,
the control one and each passive data one, goes to the main port and names
its destination port first. It logs "ftp put|get <name> n=<bytes> sha=<hex>"
per transfer (a download is kept in FAKE_DIR as got-<name>), then "ftp done"
or "ftp error <text>"."""
import ftplib
import hashlib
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


def through_channel(main_port, cid):
    """A socket.create_connection that goes to the main port and names the
    wanted port there, as the real program reaches the partner's FTP server."""
    direct = socket.create_connection

    def connect(address, timeout=None, source_address=None):
        conn = direct(("127.0.0.1", main_port), timeout)
        conn.sendall(channel_text(cid, int(address[1])))
        return conn
    return connect


def digest_line(what, name, data):
    return "ftp %s %s n=%d sha=%s" % (what, name, len(data), hashlib.sha256(data).hexdigest())


def run_ftp(fake, url, main_port, cid, steps):
    ftplib.socket.create_connection = through_channel(main_port, cid)
    try:
        ftp = ftplib.FTP(timeout=60)
        ftp.connect("127.0.0.1", url.port)
        ftp.login(url.username, urllib.parse.unquote(url.password or ""))
        ftp.set_pasv(True)
        for step in filter(None, steps.split("|")):
            verb, _, rest = step.partition(":")
            if verb == "put":
                local, _, name = rest.rpartition(":")
                with open(local, "rb") as f:
                    data = f.read()
                with open(local, "rb") as f:
                    ftp.storbinary("STOR " + name, f)
                fake.log(digest_line("put", name, data))
            elif verb == "get":
                chunks = []
                ftp.retrbinary("RETR " + rest, chunks.append)
                data = b"".join(chunks)
                with open(os.path.join(fake.dir, "got-" + rest), "wb") as f:
                    f.write(data)
                fake.log(digest_line("get", rest, data))
        ftp.quit()
        fake.log("ftp done")
    except Exception as e:  # recorded for the test
        fake.log("ftp error %s %s" % (type(e).__name__, str(e).replace("\n", " ")))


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
    steps = os.environ.get("FAKE_FTP", "")
    if steps:
        run_ftp(fake, url, main_port, cid, steps)
        time.sleep(3600)
    with socket.create_connection(("127.0.0.1", main_port)) as conn:
        conn.sendall(channel_text(cid, url.port or 0))
        fake.log("sent")
        conn.recv(1)
    time.sleep(3600)


main()
