#!/usr/bin/python3
"""A websocket client for the tests, over python3-websockets.

usage: ws_client.py URL [options] ACTION...
options: --origin O   send this Origin header (none by default)
         --cafile F   trust this CA for wss:// (host name checked)
         --insecure   wss:// without any certificate check
         --timeout S  seconds to wait in each receive (default 5)
         --header H   add this header line ("Name: value"; may repeat)
         --bind A     connect from this local address
         --max-queue N  messages the client library reads ahead (default 32)
         --rcvbuf N   the client socket's receive buffer in bytes
         --brief N    received texts cut to their first N characters, with
                      their whole "size"
actions, run in order:
  recv            receive one message
  recv:N          receive N messages
  send:TEXT       send TEXT as a text frame
  sendhex:HEX     send these bytes as a text frame (UTF-8 expected)
  sendbin:HEX     send these bytes as a binary frame
  sendsize:N      send a text frame of N bytes 'a'
  sendpad:K:N:T   send K text frames T, "<PAD>" in frame i replaced by i and N 'a'
  sendframe:F:O:HEX[*N]  send one raw frame: FIN bit F, op code O, payload
                  bytes (N times when *N follows); nothing is checked, so a
                  text frame may hold any bytes
  sleep:MS        wait
  drain           receive until the connection closes or the timeout passes
  close[:CODE]    close the connection
Each event is one JSON line on standard output:
  {"ev":"open"} {"ev":"recv","data":...} {"ev":"closed","code":N}
  {"ev":"status","code":N} (handshake refused) {"ev":"error","msg":...}
  {"ev":"timeout"}
"""
import asyncio
import json
import socket
import ssl
import sys
from urllib.parse import urlparse

import websockets


BRIEF = None


def emit_recv(msg):
    if isinstance(msg, bytes):
        emit(ev="recv", data=msg.hex(), binary=True)
    elif BRIEF is not None:
        emit(ev="recv", data=msg[:BRIEF], size=len(msg))
    else:
        emit(ev="recv", data=msg)


def emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def close_code(exc):
    rcvd = getattr(exc, "rcvd", None)
    if rcvd is not None:
        return rcvd.code
    return getattr(exc, "code", 1006)


async def recv_one(ws, timeout):
    """Receives and reports one message; False, with a timeout event, when
    none came in time."""
    try:
        msg = await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        emit(ev="timeout")
        return False
    emit_recv(msg)
    return True


def client_socket(url, rcvbuf):
    # A small receive buffer set before connecting stays that small: the
    # kernel does not grow it, so a client that does not read stalls soon.
    u = urlparse(url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect((u.hostname, u.port))
    return sock


async def run(url, origin, cafile, insecure, timeout, actions, headers=(), bind=None, max_queue=32, rcvbuf=0):
    ctx = None
    if url.startswith("wss://"):
        ctx = ssl.create_default_context(cafile=cafile) if cafile else ssl.create_default_context()
        if insecure:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
    kw = {"max_size": None, "ping_interval": None, "open_timeout": timeout, "close_timeout": timeout,
          "max_queue": max_queue}
    if origin:
        kw["origin"] = origin
    if headers:
        kw["extra_headers"] = [tuple(p.strip() for p in h.split(":", 1)) for h in headers]
    if bind:
        kw["local_addr"] = (bind, 0)
    if ctx:
        kw["ssl"] = ctx
    if rcvbuf:
        kw["sock"] = client_socket(url, rcvbuf)
    try:
        ws = await websockets.connect(url, **kw)
    except websockets.exceptions.InvalidStatusCode as e:
        emit(ev="status", code=e.status_code)
        return
    except Exception as e:  # refused, reset, TLS failure
        emit(ev="error", msg=type(e).__name__ + ": " + str(e))
        return
    emit(ev="open")
    try:
        for action in actions:
            name, _, arg = action.partition(":")
            if name == "recv":
                for _ in range(int(arg or "1")):
                    if not await recv_one(ws, timeout):
                        return
            elif name == "send":
                await ws.send(arg)
            elif name == "sendhex":
                await ws.send(bytes.fromhex(arg).decode("utf-8"))
            elif name == "sendbin":
                await ws.send(bytes.fromhex(arg))
            elif name == "sendsize":
                await ws.send("a" * int(arg))
            elif name == "sendpad":
                count, size, text = arg.split(":", 2)
                for i in range(int(count)):
                    await ws.send(text.replace("<PAD>", str(i) + "a" * int(size), 1))
            elif name == "sendframe":
                fin, opcode, data = arg.split(":", 2)
                data, _, times = data.partition("*")
                payload = bytes.fromhex(data) * int(times or "1")
                await ws.write_frame(fin == "1", int(opcode), payload)
            elif name == "sleep":
                await asyncio.sleep(int(arg) / 1000.0)
            elif name == "drain":
                while await recv_one(ws, timeout):
                    pass
                return
            elif name == "close":
                await ws.close(code=int(arg or "1000"))
                emit(ev="closed", code=ws.close_code)
                return
            else:
                emit(ev="error", msg="unknown action " + action)
                return
        await ws.close()
        emit(ev="closed", code=ws.close_code)
    except websockets.exceptions.ConnectionClosed as e:
        emit(ev="closed", code=close_code(e))


def main():
    global BRIEF
    args = sys.argv[1:]
    if not args:
        sys.stderr.write(__doc__)
        return 2
    url = args.pop(0)
    origin = cafile = None
    insecure = False
    timeout = 5.0
    actions = []
    headers = []
    bind = None
    max_queue = 32
    rcvbuf = 0
    while args:
        a = args.pop(0)
        if a == "--origin":
            origin = args.pop(0)
        elif a == "--cafile":
            cafile = args.pop(0)
        elif a == "--insecure":
            insecure = True
        elif a == "--timeout":
            timeout = float(args.pop(0))
        elif a == "--header":
            headers.append(args.pop(0))
        elif a == "--bind":
            bind = args.pop(0)
        elif a == "--max-queue":
            max_queue = int(args.pop(0))
        elif a == "--rcvbuf":
            rcvbuf = int(args.pop(0))
        elif a == "--brief":
            BRIEF = int(args.pop(0))
        else:
            actions.append(a)
    asyncio.run(run(url, origin, cafile, insecure, timeout, actions, headers, bind, max_queue, rcvbuf))
    return 0


if __name__ == "__main__":
    sys.exit(main())
