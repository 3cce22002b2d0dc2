#!/usr/bin/python3
"""A test page: keeps one websocket to the agent's control channel open and is
steered by the test over its standard input and output, one JSON object per
line, so that requests go out when the test says and every reply and notice
that arrives in between is seen.

usage: page.py URL
input lines:  a request object, sent as one text frame "X" + its JSON text;
              {"op": "quit"} closes the connection and ends the page
output lines: {"ev": "open"}, {"ev": "recv", "data": text},
              {"ev": "closed", "code": n}, {"ev": "error", "msg": text}
"""
import asyncio
import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "platform"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from json_lines import read_requests  # noqa: E402
from ws_client import close_code  # noqa: E402
from ws_client import emit as emit_line  # noqa: E402

import websockets  # noqa: E402


def emit(**kw):
    try:
        emit_line(**kw)
    except BrokenPipeError:  # the test stopped reading
        pass


async def pump_replies(ws):
    try:
        async for message in ws:
            emit(ev="recv", data=message if isinstance(message, str) else message.hex())
    except websockets.exceptions.ConnectionClosed as e:
        emit(ev="closed", code=close_code(e))
        return
    emit(ev="closed", code=ws.close_code)


async def run(url):
    try:
        ws = await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=20)
    except Exception as e:  # refused, reset
        emit(ev="error", msg=type(e).__name__ + ": " + str(e))
        return
    emit(ev="open")
    replies = asyncio.ensure_future(pump_replies(ws))
    async for request in read_requests():
        if request is None:
            emit(ev="error", msg="bad json")
            continue
        if request.get("op") == "quit":
            break
        try:
            await ws.send("X" + json.dumps(request))
        except websockets.exceptions.ConnectionClosed:
            break
    await ws.close()
    await replies


asyncio.run(run(sys.argv[1]))
