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
   "short_len": n, "close": bool, "addresses": bool}
                                       script the answer for a session (or all);
                                       with "addresses", as a relay that pairs
                                       the two sides, each answer waits until
                                       the other side's command connection has
                                       come and then starts with "b=" (the
                                       address this connection came from) and
                                       "a=" (the partner's), the public
                                       addresses the relay sees
  {"op": "release", "key": K}          send withheld answers now
  {"op": "split", "on": bool}          write everything one byte at a time
  {"op": "frame", "key": K, "to": "c"|"d"|"any", "cmd": n, "lparam": n,
   "data_hex": hex, "length": n}       send a frame (length overrides the header)
  {"op": "flood", "key": K, "to": ..., "frames": [{"cmd", "lparam", "data_hex"}],
   "count": n, "rate": r}              send the frames in turn, n in all, r a
                                       second (0: at once); answers when sent
  {"op": "drop", "key": K, "who": "c"|"d"|"all"}   close members' connections
  {"op": "transcript", "key": K}       frames and handshake packets seen
  {"op": "wait_frames", "key": K, "count": n, "timeout": s}
  {"op": "wait_members", "key": K, "count": n, "timeout": s}
  {"op": "quit"}

The data service listens on ports of its own ("data" and "data_tls" in the
first line), and also takes the data legs that come to the command ports: a
packet whose kind byte is "e" or "f" (a relay data leg) opens a data leg
there, as the agent's relay legs connect to the command connection's server.
  {"op": "alias", "key": K2, "to": K1}  command connections presenting K2 join
                                       session K1 (two sessions of one test
                                       process with different identifiers)
 A data leg opens with a 78-byte packet of the same layout; the
server answers with 78 bytes (its own head and service id) and joins the two
legs that presented the same key (bytes 1-64): from then on every byte one
leg sends goes to the other unchanged and in order. Bytes a leg sends before
its partner joins wait (in the server's stream buffer, then in the kernel).
When one leg ends, the other is closed after what it was owed is written.
A plain leg closes with a lingering close: its end of stream follows the last
byte, and what it still receives is read and dropped until its peer ends too
(or LINGER_S pass), so that unread bytes never make the system reset the
connection and drop what the peer has not yet received.
Requests of the data service:

  {"op": "data_reply", "key": K or "*", "mode": "full"|"withhold"|"short",
   "short_len": n}                     script the 78-byte answer
  {"op": "data_release", "key": K}     answer the withheld legs now; they join
                                       as any answered leg
  {"op": "data_join", "key": K or "*", "on": bool}   never join when off
  {"op": "data_drop", "key": K, "index": 0|1|"all"}  close legs (arrival order)
  {"op": "data_stall", "key": K, "index": i, "on": bool}
                                       stop (or resume) reading from a leg
  {"op": "data_split", "chunk": n}     write in pieces of n bytes (0: whole)
  {"op": "data_hop", "argv": [...]}    hand every later joined pair of plain
                                       legs to this program (e.g. ["socat",
                                       "FD:{a}", "FD:{b}"]; {a} and {b} become
                                       the legs' descriptors), a faster hop
                                       than this server's own; [] ends it.
                                       Such legs cannot be dropped or stalled
  {"op": "data_legs", "key": K}        handshakes, bytes forwarded, state, and
                                       "waiting": bytes received from a leg
                                       not yet joined
  {"op": "wait_data_legs", "key": K, "count": n, "joined": bool, "timeout": s}
  {"op": "wait_data_closed", "key": K, "count": n, "timeout": s}
"""

import argparse
import asyncio
import os
import socket
import ssl
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "support"))
from json_lines import read_requests, write_line  # noqa: E402

PACKET_LEN = 78
REPLY_LEN = 334
REPLY_TEXT_LEN = 256
HEADER_LEN = 10


async def read_opening(reader, writer):
    """The 78-byte packet that opens every connection, or None (the
    connection closed) when it does not come whole."""
    try:
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return await reader.readexactly(PACKET_LEN)
    except (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError):
        writer.close()
        return None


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
        peer = writer.get_extra_info("peername")
        self.address = peer[0] if peer else ""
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
        self.unaddressed = []  # (member, packet, script): waiting for the other side

    def live(self):
        return [m for m in self.members if not m.closed]

    def partner_of(self, member):
        # The partner is the other side of the session: a member that comes
        # back after a drop replaces its earlier connection, never pairs with it.
        for m in reversed(self.members):
            if m.kind != member.kind and m.joined and not m.closed:
                return m
        return None


DATA_KINDS = ("e", "f")


class CommandService:
    def __init__(self):
        self.data = None  # the data service, for data legs on the command port
        self.aliases = {}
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
        packet = await read_opening(reader, writer)
        if packet is None:
            return
        info = parse_packet(packet)
        if self.data is not None and info["kind"] in DATA_KINDS:
            await self.data.handle_packet(reader, writer, packet)
            return
        info["key"] = self.aliases.get(info["key"], info["key"])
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
        if script.get("addresses"):
            session.unaddressed.append((member, packet, script))
            self.answer_addressed(session)
            return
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

    def answer_addressed(self, session):
        waiting = []
        for member, packet, script in session.unaddressed:
            others = [m for m in session.live() if m.kind != member.kind]
            if member.closed:
                continue
            if not others:
                waiting.append((member, packet, script))
                continue
            text = "b=%s&a=%s" % (member.address, others[-1].address)
            if script.get("text"):
                text += "&" + script["text"]
            self.join(session, member, build_reply(packet, text))
        session.unaddressed = waiting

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


DATA_READ_SIZE = 65536


LINGER_S = 10


class DataLeg:
    """One data connection of the data service."""

    def __init__(self, reader, writer, info):
        self.reader = reader
        self.writer = writer
        self.info = info
        self.partner = None
        self.closed = False    # closing or closed: nothing more is written to it
        self.aborted = False
        self.received = 0      # bytes read from this leg (and forwarded)
        self.sent = 0          # bytes written to this leg
        self.resume = asyncio.Event()
        self.resume.set()
        self.read_done = asyncio.Event()   # its peer's bytes have ended
        self.done = asyncio.Event()
        self.released = asyncio.Event()

    def abort(self):
        """Drops the connection at once (a fault)."""
        if not self.aborted:
            self.closed = True
            self.aborted = True
            transport = self.writer.transport
            if transport is not None:
                transport.abort()
        self.done.set()

    async def close(self):
        """Closes after everything written so far has gone out; a plain leg
        lingers (the forwarding loop that reads it drops what still comes)."""
        if self.closed:
            await self.done.wait()
            return
        self.closed = True
        try:
            await self.writer.drain()
            if self.writer.can_write_eof():
                self.writer.write_eof()
                await asyncio.wait_for(self.read_done.wait(), LINGER_S)
            self.writer.close()
            await asyncio.wait_for(self.writer.wait_closed(), 5)
        except (ConnectionError, OSError, ssl.SSLError, asyncio.TimeoutError):
            self.writer.transport.abort()
        self.done.set()

    def peer_gone(self):
        # The stream has seen the end of the peer's data (or an error).
        return getattr(self.reader, "_eof", False) or self.reader.exception() is not None


class DataService:
    def __init__(self, notify):
        self.notify = notify
        self.legs = {}          # key -> [DataLeg] in arrival order
        self.replies = {"*": {"mode": "full"}}
        self.joining = {"*": True}
        self.chunk = 0
        self.hop = []           # argv of an outside program that joins legs

    def script(self, key, table):
        return table.get(key, table["*"])

    async def handle(self, reader, writer):
        packet = await read_opening(reader, writer)
        if packet is None:
            return
        await self.handle_packet(reader, writer, packet)

    async def handle_packet(self, reader, writer, packet):
        info = parse_packet(packet)
        leg = DataLeg(reader, writer, info)
        legs = self.legs.setdefault(info["key"], [])
        legs.append(leg)
        try:
            answered = await self.answer(leg)
            waiting = [m for m in legs if m is not leg and m.partner is None and not m.closed]
            if answered and waiting and self.script(info["key"], self.joining):
                other = waiting[0]
                leg.partner, other.partner = other, leg
                await self.notify()
                if self.hop and not self.is_tls(leg) and not self.is_tls(other):
                    await self.hand_over(leg, other)
                else:
                    await asyncio.gather(self.forward(leg, other), self.forward(other, leg))
            else:
                await self.notify()
                await self.hold(leg)
        finally:
            leg.abort()
            await self.notify()

    async def answer(self, leg):
        reply = self.script(leg.info["key"], self.replies)
        answer = b"f" + b" " * 64 + b"==" + b"900000001" + b"=="
        mode = reply.get("mode", "full")
        if mode == "withhold":
            await self.notify()
            released = asyncio.ensure_future(leg.released.wait())
            gone = asyncio.ensure_future(self.until_gone(leg))
            await asyncio.wait([released, gone], return_when=asyncio.FIRST_COMPLETED)
            gone.cancel()
            if not leg.released.is_set():
                released.cancel()
                return False
            mode = "full"
        if mode == "short":
            answer = answer[:int(reply.get("short_len", 0))]
        try:
            await self.write(leg, answer)
        except (ConnectionError, OSError, ssl.SSLError):
            return False
        return mode == "full"

    @staticmethod
    async def until_gone(leg):
        while not leg.closed and not leg.peer_gone():
            await asyncio.sleep(0.02)

    async def hold(self, leg):
        """A leg that is not joined: it stays until it goes, is dropped, or a
        later leg joins it (whose handler then forwards both ways)."""
        while leg.partner is None and not leg.closed and not leg.peer_gone():
            try:
                await asyncio.wait_for(leg.done.wait(), 0.02)
            except asyncio.TimeoutError:
                pass
        if leg.partner is not None:
            await leg.done.wait()

    async def write(self, leg, data):
        if self.chunk > 0:
            for i in range(0, len(data), self.chunk):
                leg.writer.write(data[i:i + self.chunk])
                await leg.writer.drain()
        else:
            leg.writer.write(data)
            await leg.writer.drain()
        leg.sent += len(data)

    async def forward(self, source, target):
        try:
            while not source.aborted:
                await source.resume.wait()
                data = await source.reader.read(DATA_READ_SIZE)
                if not data:
                    break
                source.received += len(data)
                if not target.closed:
                    await self.write(target, data)
                # else the channel is ending: what still comes is dropped
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        finally:
            source.read_done.set()
            # The end of one leg ends the channel; the other gets what it
            # was owed first.
            await asyncio.gather(target.close(), source.close())
            await self.notify()

    @staticmethod
    def is_tls(leg):
        return leg.writer.get_extra_info("ssl_object") is not None

    async def hand_over(self, a, b):
        """Joins two legs through the outside program: what this server has
        already read from one goes to the other first, then the program
        copies between the sockets until one side ends."""
        for leg in (a, b):
            leg.writer.transport.pause_reading()
        for source, target in ((a, b), (b, a)):
            pending = bytes(source.reader._buffer)
            source.reader._buffer.clear()
            if pending:
                source.received += len(pending)
                await self.write(target, pending)
        for leg in (a, b):
            while leg.writer.transport.get_write_buffer_size() > 0:
                await asyncio.sleep(0.001)
        fds = [leg.writer.get_extra_info("socket").fileno() for leg in (a, b)]
        for fd in fds:
            os.set_blocking(fd, True)
        argv = [arg.replace("{a}", str(fds[0])).replace("{b}", str(fds[1])) for arg in self.hop]
        try:
            program = await asyncio.create_subprocess_exec(
                *argv, pass_fds=fds, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL)
            await program.wait()
        except OSError:
            pass
        finally:
            a.abort()
            b.abort()
            await self.notify()

    def pick(self, key, index):
        legs = self.legs.get(key, [])
        if index == "all":
            return list(legs)
        index = int(index)
        return legs[index:index + 1]

    def describe(self, key):
        return [{"kind": leg.info["kind"], "service": leg.info["service"],
                 "sep_ok": leg.info["sep_ok"], "joined": leg.partner is not None,
                 "closed": leg.closed, "received": leg.received, "sent": leg.sent,
                 "waiting": len(leg.reader._buffer) if leg.partner is None else 0}
                for leg in self.legs.get(key, [])]


async def run_data_request(service, data, request):
    op = request.get("op")
    key = request.get("key", "")
    if op == "data_reply":
        data.replies[key or "*"] = request
        return {"ok": True}
    if op == "data_release":
        legs = data.legs.get(key, [])
        for leg in legs:
            leg.released.set()
        return {"ok": bool(legs), "released": len(legs)}
    if op == "data_join":
        data.joining[key or "*"] = bool(request.get("on", True))
        return {"ok": True}
    if op == "data_drop":
        legs = data.pick(key, request.get("index", "all"))
        for leg in legs:
            leg.abort()
        await service.notify()
        return {"ok": True, "dropped": len(legs)}
    if op == "data_stall":
        legs = data.pick(key, request.get("index", 0))
        for leg in legs:
            if request.get("on", True):
                leg.resume.clear()
            else:
                leg.resume.set()
        return {"ok": bool(legs)}
    if op == "data_split":
        data.chunk = int(request.get("chunk", 0))
        return {"ok": True}
    if op == "data_hop":
        data.hop = [str(arg) for arg in request.get("argv", [])]
        return {"ok": True}
    if op == "data_legs":
        return {"ok": True, "legs": data.describe(key)}
    if op == "wait_data_legs":
        count = int(request.get("count", 1))
        joined = bool(request.get("joined", False))
        ok = await service.wait_until(
            lambda: len([leg for leg in data.legs.get(key, [])
                         if not joined or leg.partner is not None]) >= count,
            float(request.get("timeout", 10)))
        return {"ok": ok, "legs": data.describe(key)}
    if op == "wait_data_closed":
        count = int(request.get("count", 1))
        ok = await service.wait_until(
            lambda: len([leg for leg in data.legs.get(key, []) if leg.closed]) >= count,
            float(request.get("timeout", 10)))
        return {"ok": ok, "legs": data.describe(key)}
    return None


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
    if op == "alias":
        service.aliases[key] = request.get("to", "")
        return {"ok": True}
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
    if op == "flood":
        frames = [struct.pack(">HHHI", len(bytes.fromhex(f.get("data_hex", ""))), 0, f.get("cmd", 0),
                              f.get("lparam", 0)) + bytes.fromhex(f.get("data_hex", ""))
                  for f in request.get("frames", [])]
        targets = service.targets(key, request.get("to", "any"))
        count = int(request.get("count", len(frames)))
        rate = float(request.get("rate", 0))
        started = asyncio.get_running_loop().time()
        for i in range(count if frames and targets else 0):
            for m in targets:
                m.send(frames[i % len(frames)])
            if rate > 0 and i % 100 == 99:
                # Paced in batches: the sleep's own granularity is far above
                # one frame's share of a second.
                delay = started + (i + 1) / rate - asyncio.get_running_loop().time()
                if delay > 0:
                    await asyncio.sleep(delay)
        return {"ok": bool(targets), "sent": count if frames and targets else 0}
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
    parser.add_argument("--host", default="127.0.0.1", help="address of every listener")
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, _context: None)

    service = CommandService()
    data = DataService(service.notify)
    service.data = data
    plain = await asyncio.start_server(service.handle, args.host, 0)
    data_plain = await asyncio.start_server(data.handle, args.host, 0)
    tls_port = 0
    data_tls_port = 0
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.tls_cert, args.tls_key)
        tls = await asyncio.start_server(service.handle, args.host, 0, ssl=context)
        tls_port = tls.sockets[0].getsockname()[1]
        data_tls = await asyncio.start_server(data.handle, args.host, 0, ssl=context)
        data_tls_port = data_tls.sockets[0].getsockname()[1]

    write_line({"plain": plain.sockets[0].getsockname()[1], "tls": tls_port,
                "data": data_plain.sockets[0].getsockname()[1], "data_tls": data_tls_port})

    async for request in read_requests():
        if request is None:
            write_line({"ok": False, "error": "bad json"})
            continue
        if request.get("op") == "quit":
            write_line({"ok": True})
            break
        reply = await run_data_request(service, data, request)
        if reply is None:
            reply = await run_request(service, request)
        write_line(reply)

if __name__ == "__main__":
    asyncio.run(main())
