#!/usr/bin/python3
"""Control channel benchmark (run by hand, not a test).

Starts the agent binary in a temporary application tree with its own HOME and
free ports, and measures with python3-websockets as the client:
  - round trip of a version request over one connection (median, p99);
  - requests per second over 8 connections (one client process each);
for the plain and the TLS listener. The same client against a trivial echo
server written with the same library gives the floor.

usage: bench/control_channel_bench.py [--agent PATH] [--requests N] [--seconds S]
"""
import argparse
import asyncio
import multiprocessing
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

import websockets

REQUEST = 'X{"cmdType":256,"authKey":"","controlName":"bench"}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_ssl(url):
    if not url.startswith("wss://"):
        return None
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def latency(url, n, skip_welcome):
    async with websockets.connect(url, ssl=client_ssl(url), max_size=None, ping_interval=None) as ws:
        if skip_welcome:
            await ws.recv()
        for _ in range(50):  # warm-up
            await ws.send(REQUEST)
            await ws.recv()
        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            await ws.send(REQUEST)
            await ws.recv()
            times.append(time.perf_counter() - t0)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


async def closed_loop(url, seconds, skip_welcome):
    async with websockets.connect(url, ssl=client_ssl(url), max_size=None, ping_interval=None) as ws:
        if skip_welcome:
            await ws.recv()
        count = 0
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            await ws.send(REQUEST)
            await ws.recv()
            count += 1
        return count


def _worker(args):
    url, seconds, skip_welcome = args
    return asyncio.run(closed_loop(url, seconds, skip_welcome))


def throughput(url, seconds, skip_welcome, connections=8):
    with multiprocessing.Pool(connections) as pool:
        counts = pool.map(_worker, [(url, seconds, skip_welcome)] * connections)
    return sum(counts) / seconds


def echo_server(port, tls_files):
    """The floor: a trivial echo server with the client's own library."""
    async def echo(ws, path=None):
        async for msg in ws:
            await ws.send(msg)

    async def main():
        ctx = None
        if tls_files:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls_files)
        async with websockets.serve(echo, "127.0.0.1", port, ssl=ctx, max_size=None, ping_interval=None):
            await asyncio.Future()

    asyncio.run(main())


def make_tree(agent):
    root = tempfile.mkdtemp(prefix="ccbench.")
    macos = os.path.join(root, "KavlinRemote.app/Contents/MacOS")
    res = os.path.join(root, "KavlinRemote.app/Contents/Resources")
    os.makedirs(macos)
    os.makedirs(res)
    exe = os.path.join(macos, "KavlinRemote")
    try:
        os.link(agent, exe)
    except OSError:
        shutil.copy2(agent, exe)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-keyout", os.path.join(res, "websocket.key"), "-out", os.path.join(res, "websocket.pem"),
                    "-subj", "/CN=localhost"], check=True, capture_output=True)
    plain, tls = free_port(), free_port()
    with open(os.path.join(res, "serverset.ini"), "w") as f:
        f.write("[set]\nversion=1.0.0.2\nserverport=127.0.0.1:%d,127.0.0.1:%d\n" % (plain, tls))
    home = os.path.join(root, "home")
    os.makedirs(home)
    return root, exe, home, res, plain, tls


def wait_port(port, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d never opened" % port)


def measure(label, url, n, seconds, skip_welcome):
    med, p99 = asyncio.run(latency(url, n, skip_welcome))
    rps = throughput(url, seconds, skip_welcome)
    print("%-22s median %7.1f us   p99 %7.1f us   8 connections %8.0f req/s" % (label, med * 1e6, p99 * 1e6, rps))
    return med


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_agent = os.path.join(here, "..", "build", "app", "KavlinRemote.app", "Contents", "MacOS", "KavlinRemote")
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=default_agent)
    ap.add_argument("--requests", type=int, default=5000)
    ap.add_argument("--seconds", type=float, default=5.0)
    a = ap.parse_args()

    root, exe, home, res, plain, tls = make_tree(os.path.abspath(a.agent))
    env = dict(os.environ, HOME=home)
    agent = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    floors = []
    try:
        wait_port(plain)
        wait_port(tls)
        fplain, ftls = free_port(), free_port()
        for port, files in ((fplain, None), (ftls, (os.path.join(res, "websocket.pem"), os.path.join(res, "websocket.key")))):
            p = multiprocessing.Process(target=echo_server, args=(port, files), daemon=True)
            p.start()
            floors.append(p)
            wait_port(port)
        results = {}
        for kind, aport, fport, scheme in (("plain", plain, fplain, "ws"), ("tls", tls, ftls, "wss")):
            results[kind] = (
                measure("agent " + kind, "%s://127.0.0.1:%d/" % (scheme, aport), a.requests, a.seconds, True),
                measure("echo floor " + kind, "%s://127.0.0.1:%d/" % (scheme, fport), a.requests, a.seconds, False),
            )
        for kind, (agent_med, floor_med) in results.items():
            print("%s: agent median / floor median = %.2f (target <= 2)" % (kind, agent_med / floor_med))
    finally:
        agent.send_signal(signal.SIGTERM)
        agent.wait(10)
        for p in floors:
            p.terminate()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
