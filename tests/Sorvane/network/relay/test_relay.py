#!/usr/bin/env python3
"""A test relay server for the agent's command connections.

It speaks what the agent relies on of a relay server, written independently
of the agent's code:

* a command connection opens with a 78-byte packet: a kind byte, a 64-byte
  key padded with blanks, "==", a 9-character service id and "==";
* the server answers with exactly 334 bytes: a 78-byte head and 256 bytes of
  text (the "&"-joined settings "a" to "m"), ended by a zero byte unless all
  256 bytes are text;
* the two command connections whose keys name the same session are joined;
  every frame (10-byte big-endian header: length, reserved, command, lParam;
  then the data) that one sends goes to the other unchanged and in order, and
  frames sent while the partner is missing wait until it joins. The two
  sides are told apart by the kind byte (driving or not), so a side that
  reconnects takes the place of its earlier connection.

The test drives it over stdin and stdout, one JSON object per line. The first
line written is {"plain": port, "tls": port}. Requests:

  {"op": "reply", "key": K or "*", "text": str, "mode": "full"|"withhold"|"short",
   "short_len": n, "close": bool}     script the answer for a session (or all)
  {"op": "release", "key": K}          send withheld answers now
  {"op": "split", "on": bool}          write everything one byte at a time
  {"op": "frame", "key": K, "to": "c"|"d"|"any", "cmd": n, "lparam": n,
   "data_hex": hex, "length": n}       send a frame (length overrides the header)
  {"op": "drop", "key": K, "who": "c"|"d"|"all"}   close members' connections
  {"op": "transcript", "key": K}       frames and handshake packets seen
  {"op": "wait_frames", "key": K, "count": n, "timeout": s}
  {"op": "wait_members", "key": K, "count": n, "timeout": s}
  {"op": "quit"}

The data-connection service of the relay (78-byte packet, 78-byte answer,
then bytes both ways between two legs with the same relay key) will be a
second service class next to CommandService, with its own port.
"""

import argparse
import asyncio
import json
import socket
import ssl
import struct
import sys

PACKET_LEN = 78
REPLY_LEN = 334
REPLY_TEXT_LEN = 256
HEADER_LEN = 10


def parse_packet(raw):
    return {
        "kind": chr(raw[0]),
        "key": raw[1:65].rstrip(b" ").decode("utf-8", "replace"),
        "key_field_hex": raw[1:65].hex(),
        "sep_ok": raw[65:67] == b"==" and raw[76:78] == b"==",
        "service": raw[67:76].decode("latin-1"),
    }


def build_reply(packet, text):
    body = text.encode("utf-8")[:REPLY_TEXT_LEN]
    body = body + b"\0" * (REPLY_TEXT_LEN - len(body))
    return packet[:PACKET_LEN] + body


class Member:
    """One command connection of a session."""

    def __init__(self, service, reader, writer, kind, key):
        self.service = service
        self.reader = reader
        self.writer = writer
        self.kind = kind
        self.key = key
        self.joined = False
        self.closed = False
        self.outgoing = asyncio.Queue()
        self.writer_task = asyncio.ensure_future(self.write_loop())

    def send(self, data):
        if not self.closed:
            self.outgoing.put_nowait(data)

    async def write_loop(self):
        try:
            while True:
                data = await self.outgoing.get()
                if data is None:
                    break
                if self.service.split:
                    for i in range(len(data)):
                        self.writer.write(data[i:i + 1])
                        await self.writer.drain()
                        await asyncio.sleep(0.001)
                else:
                    self.writer.write(data)
                    await self.writer.drain()
        except (ConnectionError, OSError, ssl.SSLError):
            pass

    def drop(self):
        if self.closed:
            return
        self.closed = True
        self.outgoing.put_nowait(None)
        transport = self.writer.transport
        if transport is not None:
            transport.abort()


class Session:
    def __init__(self):
        self.members = []
        self.pending = []  # (sender, frame bytes) waiting for a partner
        self.frames = []
        self.handshakes = []
        self.withheld = []  # (member, reply bytes)

    def live(self):
        return [m for m in self.members if not m.closed]

    def partner_of(self, member):
        # The partner is the other side of the session: a member that comes
        # back after a drop replaces its earlier connection, never pairs with it.
        for m in reversed(self.members):
            if m.kind != member.kind and m.joined and not m.closed:
                return m
        return None


class CommandService:
    def __init__(self):
        self.sessions = {}
        self.scripts = {"*": {"text": "", "mode": "full"}}
        self.split = False
        self.changed = asyncio.Condition()

    def session(self, key):
        return self.sessions.setdefault(key, Session())

    def script_for(self, key):
        return self.scripts.get(key, self.scripts["*"])

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    async def handle(self, reader, writer):
        try:
            sock = writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            packet = await reader.readexactly(PACKET_LEN)
        except (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError):
            writer.close()
            return
        info = parse_packet(packet)
        session = self.session(info["key"])
        info["raw_len"] = len(packet)
        session.handshakes.append(info)
        member = Member(self, reader, writer, info["kind"], info["key"])
        session.members.append(member)
        await self.answer(session, member, packet)
        await self.notify()
        await self.read_frames(session, member)

    async def answer(self, session, member, packet):
        script = self.script_for(member.key)
        reply = build_reply(packet, script.get("text", ""))
        mode = script.get("mode", "full")
        if mode == "withhold":
            session.withheld.append((member, reply))
            return
        if mode == "short":
            member.send(reply[:int(script.get("short_len", 0))])
            if script.get("close", True):
                await asyncio.sleep(0.05)
                member.drop()
            return
        self.join(session, member, reply)

    def join(self, session, member, reply):
        member.send(reply)
        member.joined = True
        keep = []
        for sender, frame in session.pending:
            if sender.kind == member.kind:
                keep.append((sender, frame))
            else:
                member.send(frame)
        session.pending = keep

    async def read_frames(self, session, member):
        try:
            while True:
                header = await member.reader.readexactly(HEADER_LEN)
                length, reserved, command, lparam = struct.unpack(">HHHI", header)
                data = await member.reader.readexactly(length) if length else b""
                session.frames.append({
                    "from": member.kind, "cmd": command, "lparam": lparam,
                    "reserved": reserved, "length": length, "data_hex": data.hex(),
                })
                partner = session.partner_of(member)
                if partner is not None:
                    partner.send(header + data)
                else:
                    session.pending.append((member, header + data))
                await self.notify()
        except (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError):
            pass
        finally:
            member.drop()
            await self.notify()

    def targets(self, key, who):
        session = self.sessions.get(key)
        if session is None:
            return []
        live = session.live()
        if who in ("any", None):
            return live[-1:]
        if who == "all":
            return live
        return [m for m in live if m.kind == who][-1:]

    async def wait_until(self, predicate, timeout):
        async def waiter():
            async with self.changed:
                await self.changed.wait_for(predicate)
        try:
            await asyncio.wait_for(waiter(), timeout)
            return True
        except asyncio.TimeoutError:
            return False


async def run_request(service, request):
    op = request.get("op")
    key = request.get("key", "")
    if op == "reply":
        service.scripts[key or "*"] = request
        return {"ok": True}
    if op == "release":
        session = service.sessions.get(key)
        released = 0
        if session is not None:
            for member, reply in session.withheld:
                if not member.closed:
                    service.join(session, member, reply)
                    released += 1
            session.withheld = []
        return {"ok": True, "released": released}
    if op == "split":
        service.split = bool(request.get("on", True))
        return {"ok": True}
    if op == "frame":
        data = bytes.fromhex(request.get("data_hex", ""))
        length = request.get("length", len(data))
        frame = struct.pack(">HHHI", length, 0, request.get("cmd", 0), request.get("lparam", 0)) + data
        targets = service.targets(key, request.get("to", "any"))
        for m in targets:
            m.send(frame)
        return {"ok": bool(targets)}
    if op == "drop":
        targets = service.targets(key, request.get("who", "all"))
        for m in targets:
            m.drop()
        return {"ok": True, "dropped": len(targets)}
    if op == "transcript":
        session = service.sessions.get(key) or Session()
        return {"ok": True, "frames": session.frames, "handshakes": session.handshakes}
    if op == "wait_frames":
        count = int(request.get("count", 1))
        ok = await service.wait_until(
            lambda: key in service.sessions and len(service.sessions[key].frames) >= count,
            float(request.get("timeout", 10)))
        return {"ok": ok}
    if op == "wait_members":
        count = int(request.get("count", 1))
        ok = await service.wait_until(
            lambda: key in service.sessions and len(service.sessions[key].live()) >= count,
            float(request.get("timeout", 10)))
        return {"ok": ok}
    return {"ok": False, "error": "unknown op %r" % op}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, _context: None)

    service = CommandService()
    plain = await asyncio.start_server(service.handle, "127.0.0.1", 0)
    tls_port = 0
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.tls_cert, args.tls_key)
        tls = await asyncio.start_server(service.handle, "127.0.0.1", 0, ssl=context)
        tls_port = tls.sockets[0].getsockname()[1]

    out = sys.stdout
    out.write(json.dumps({"plain": plain.sockets[0].getsockname()[1], "tls": tls_port}) + "\n")
    out.flush()

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break  # the test is gone
        try:
            request = json.loads(line)
        except ValueError:
            out.write(json.dumps({"ok": False, "error": "bad json"}) + "\n")
            out.flush()
            continue
        if request.get("op") == "quit":
            out.write(json.dumps({"ok": True}) + "\n")
            out.flush()
            break
        reply = await run_request(service, request)
        out.write(json.dumps(reply) + "\n")
        out.flush()


if __name__ == "__main__":
    asyncio.run(main())
