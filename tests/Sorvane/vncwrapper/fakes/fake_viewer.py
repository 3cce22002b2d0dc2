#!/usr/bin/python3
"""Fake viewer: reads its command line, registers with the agent's message
pump over a websocket ("<id>#3#1##"), connects to its target address and
records what arrives on both links. In stream mode (FAKE_STREAM) it reads
the server's banner and stream, sends a stream of its own and logs digests.
It logs the moment it has connected to its target ("connected mono_ns=<n>"),
the moment the first bytes from it arrive ("first byte mono_ns=<n>") and, in
stream mode, the moment the server's whole stream has ("stream end
mono_ns=<n>").

FAKE_TAMBLOR_SEND  further pump messages, "|"-separated; "{id}" is replaced
                   by the controller id
FAKE_TAMBLOR_ECHO  N: after the server's 12-byte banner, send N pattern bytes
                   (byte i is (i * 131 + 7) % 256), read N bytes back and log
                   "echo sha256=<hex of what came back> match=<0|1>"
"""
import asyncio
import hashlib
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from fake_common import (ENDLESS, ENDLESS_CHUNK, ENDLESS_PAUSE, Fake, Progress, option,  # noqa: E402
                         stream_bytes, stream_mode, stream_over, stream_size)

import websockets  # noqa: E402


async def pump_link(fake, port, cid):
    try:
        async with websockets.connect("ws://127.0.0.1:%d/" % port) as ws:
            await ws.send("%s#3#1##" % cid)
            for text in filter(None, os.environ.get("FAKE_TAMBLOR_SEND", "").split("|")):
                await ws.send(text.replace("{id}", cid))
            fake.log("ws registered")
            async for message in ws:
                fake.log("ws " + message)
        fake.log("ws closed")
    except Exception as e:  # the viewer goes on without its pump link
        fake.log("ws error %s" % type(e).__name__)


BANNER_LEN = 12


async def echo_check(fake, reader, writer, n):
    banner = await reader.readexactly(BANNER_LEN)
    fake.mark("first byte")
    fake.log("recv " + banner.decode("latin-1").rstrip("\n"))
    pattern = bytes((i * 131 + 7) % 256 for i in range(n))

    async def send():
        for i in range(0, n, 65536):
            writer.write(pattern[i:i + 65536])
            await writer.drain()

    _, got = await asyncio.gather(send(), reader.readexactly(n))
    fake.log("echo sha256=%s match=%d" % (hashlib.sha256(got).hexdigest(), int(got == pattern)))


def stream_target(fake, host, port):
    sock = socket.create_connection((host, port))
    with sock:
        fake.mark("connected")
        fake.log("connected %s:%d" % (host, port))
        stream_over(fake, sock, "tamblor", "drellmont", skip=BANNER_LEN)
    fake.log("target closed")


async def endless_link(fake, reader, writer):
    chunk = stream_bytes("tamblor", ENDLESS_CHUNK)

    async def send():
        try:
            while True:
                writer.write(chunk)
                await writer.drain()
                await asyncio.sleep(ENDLESS_PAUSE)
        except (ConnectionError, OSError):
            pass

    sender = asyncio.ensure_future(send())
    progress = Progress(fake)
    try:
        await reader.readexactly(BANNER_LEN)
        while True:
            got = await reader.read(65536)
            if not got:
                break
            progress.add(len(got))
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        pass
    progress.ended()
    sender.cancel()


async def target_link(fake, host, port):
    if stream_mode():
        await asyncio.to_thread(stream_target, fake, host, port)
        return
    reader, writer = await asyncio.open_connection(host, port)
    fake.mark("connected")
    fake.log("connected %s:%d" % (host, port))
    echo = int(os.environ.get("FAKE_TAMBLOR_ECHO", "0") or 0)
    if echo > 0:
        await echo_check(fake, reader, writer, echo)
    elif stream_size() == ENDLESS:
        await endless_link(fake, reader, writer)
        return
    first = True
    while True:
        data = await reader.read(4096)
        if not data:
            fake.log("target closed")
            return
        if first:
            fake.mark("first byte")
            first = False
        fake.log("recv " + data.decode("latin-1").rstrip("\n"))


async def run(fake):
    argv = sys.argv[1:]
    pump_port = int(option(argv, "-parentport") or "0")
    cid = option(argv, "-contollerid") or "0"
    host, _, port = argv[-1].rpartition(":")
    links = [target_link(fake, host, int(port))]
    if pump_port > 0:
        links.append(pump_link(fake, pump_port, cid))
    await asyncio.gather(*links, return_exceptions=False)
    await asyncio.sleep(3600)


def main():
    fake = Fake("tamblor")
    fake.start_or_exit()
    if fake.mode == "noconnect":
        fake.log("idle")
        while True:
            asyncio.run(asyncio.sleep(3600))
    try:
        asyncio.run(run(fake))
    except Exception as e:  # recorded for the test, then the viewer ends
        fake.log("error %r" % e)
        sys.exit(4)


main()
