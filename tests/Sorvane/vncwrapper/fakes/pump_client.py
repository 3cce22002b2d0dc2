#!/usr/bin/python3
"""Websocket client of the message-pump tests, steered line by line through
a named pipe so the test decides when each step happens.

usage: pump_client.py <port> <command-fifo> <output-file>
commands: "open K", "send K TEXT", "sendpad K N TEXT" (TEXT and then N
times "x"), "sendeach K FROM TO TEXT" (TEXT once per number FROM..TO, with
"<ID>" replaced by the number), "close K", "quit"
output lines: "K open", "K refused", "K recv TEXT", "K closed", "ack N"
(N counts the commands carried out).
"""
import asyncio
import sys

import websockets


async def main(port, fifo, out_path):
    out = open(out_path, "a", buffering=1)
    conns = {}
    readers = []

    async def reader(k, ws):
        try:
            async for message in ws:
                out.write("%s recv %s\n" % (k, message))
        except websockets.ConnectionClosed:
            pass
        out.write("%s closed\n" % k)

    loop = asyncio.get_running_loop()
    commands = open(fifo, "r")
    done = 0
    while True:
        line = await loop.run_in_executor(None, commands.readline)
        if not line or line.strip() == "quit":
            break
        parts = line.rstrip("\n").split(" ", 2)
        verb, k = parts[0], parts[1] if len(parts) > 1 else "0"
        if verb == "open":
            try:
                ws = await websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=5)
                conns[k] = ws
                readers.append(asyncio.create_task(reader(k, ws)))
                out.write("%s open\n" % k)
            except Exception:
                out.write("%s refused\n" % k)
        elif verb == "send" and k in conns:
            try:
                await conns[k].send(parts[2] if len(parts) > 2 else "")
            except websockets.ConnectionClosed:
                pass
        elif verb == "sendpad" and k in conns:
            count, _, text = (parts[2] if len(parts) > 2 else "0").partition(" ")
            try:
                await conns[k].send(text + "x" * int(count))
            except websockets.ConnectionClosed:
                pass
        elif verb == "sendeach" and k in conns:
            first, last, text = (parts[2] if len(parts) > 2 else "0 -1 ").split(" ", 2)
            try:
                for n in range(int(first), int(last) + 1):
                    await conns[k].send(text.replace("<ID>", str(n)))
            except websockets.ConnectionClosed:
                pass
        elif verb == "close" and k in conns:
            await conns.pop(k).close()
        done += 1
        out.write("ack %d\n" % done)
    for ws in conns.values():
        await ws.close()
    for task in readers:
        await task


asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
