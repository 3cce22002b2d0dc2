#!/usr/bin/env python3
"""Loopback HTTP(S) peer of the HTTP client tests.

Prints "PORT <n>" once it listens on 127.0.0.1. Routes:
  /echo                 the request as JSON (method, path, headers, body)
  /status?code=N        that status with the body "status body N"
  /setcookie?name=&value=   sets a cookie
  /redirect?n=N         N redirects, then {"redirects": "done"}
  /goto?url=U&code=C    one redirect to U with status C (302)
  /flaky?key=K&fails=F  the first F requests of K break off mid-body
  /count?key=K          how many requests K has seen
  /upload?key=K         multipart form: each part's name, file name, size, MD5
  /big?n=N              a body of N bytes
  /script?key=K&status=S&body=B&repeat=N&drop=1&stall=1
                        how /svc/K answers from now on: status S (200) with
                        body B (N times over), or a connection closed without
                        a reply, or a reply held back for a minute
  /svc/K                any query; answers as scripted and keeps the request
  /requests?key=K       the requests /svc/K kept: method, decoded query,
                        multipart parts
"""
import argparse
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

counts = {}
counts_lock = threading.Lock()
scripts = {}
kept = {}


def bump(key):
    with counts_lock:
        counts[key] = counts.get(key, 0) + 1
        return counts[key]


def parse_multipart(content_type, body):
    boundary = None
    for item in content_type.split(";"):
        item = item.strip()
        if item.startswith("boundary="):
            boundary = item[len("boundary="):].strip('"')
    if not boundary:
        return []
    parts = []
    for chunk in body.split(b"--" + boundary.encode())[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk[2:].partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        part = {"name": "", "filename": "", "length": len(data),
                "md5": hashlib.md5(data).hexdigest()}
        for line in head.decode("latin-1").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                for field in line.split(";")[1:]:
                    key, _, value = field.strip().partition("=")
                    if key in ("name", "filename"):
                        part[key] = value.strip('"')
        parts.append(part)
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, ctype="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for key, value in extra:
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, obj, status=200, extra=()):
        self.send_body(status, json.dumps(obj).encode(), extra=extra)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        self.route(b"")

    def do_POST(self):
        self.route(self.read_body())

    def scripted(self, key, url, body):
        with counts_lock:
            script = dict(scripts.get(key, {}))
            kept.setdefault(key, []).append({
                "method": self.command,
                "query": {k: v for k, v in parse_qs(url.query, keep_blank_values=True).items()},
                "parts": parse_multipart(self.headers.get("Content-Type", ""), body)})
        if script.get("drop") == "1":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if script.get("stall") == "1":
            time.sleep(60)
        body = script.get("body", "").encode() * int(script.get("repeat", "1"))
        self.send_body(int(script.get("status", "200")), body)

    def route(self, body):
        url = urlsplit(self.path)
        query = {k: v[-1] for k, v in parse_qs(url.query).items()}
        if url.path.startswith("/svc/"):
            self.scripted(url.path[len("/svc/"):], url, body)
        elif url.path == "/big":
            self.send_body(200, b"b" * int(query.get("n", "0")), "text/plain")
        elif url.path == "/script":
            with counts_lock:
                scripts[query.get("key", "")] = query
            self.send_json({"script": query.get("key", "")})
        elif url.path == "/requests":
            with counts_lock:
                self.send_json({"requests": kept.get(query.get("key", ""), [])})
        elif url.path == "/echo":
            headers = {}
            for key, value in self.headers.items():
                key = key.lower()
                headers[key] = headers[key] + ", " + value if key in headers else value
            self.send_json({"method": self.command, "path": self.path,
                            "headers": headers, "body": body.decode("latin-1")})
        elif url.path == "/status":
            code = int(query.get("code", "200"))
            self.send_body(code, ("status body %d" % code).encode(), "text/plain")
        elif url.path == "/setcookie":
            cookie = "%s=%s; Path=/" % (query.get("name", "c"), query.get("value", "v"))
            self.send_json({"set": cookie}, extra=[("Set-Cookie", cookie)])
        elif url.path == "/redirect":
            n = int(query.get("n", "0"))
            if n > 0:
                self.send_body(302, b"", "text/plain", [("Location", "/redirect?n=%d" % (n - 1))])
            else:
                self.send_json({"redirects": "done"})
        elif url.path == "/goto":
            self.send_body(int(query.get("code", "302")), b"", "text/plain",
                           [("Location", query.get("url", "/echo"))])
        elif url.path == "/flaky":
            seen = bump(query.get("key", ""))
            if seen <= int(query.get("fails", "0")):
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "100")
                self.send_header("X-Attempt", "broken")
                self.end_headers()
                self.wfile.write(b"PARTIAL")
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
            else:
                self.send_body(200, ("OK after %d" % seen).encode(), "text/plain",
                               [("X-Attempt", "whole")])
        elif url.path == "/count":
            with counts_lock:
                self.send_json({"count": counts.get(query.get("key", ""), 0)})
        elif url.path == "/upload":
            bump(query.get("key", ""))
            self.send_json({"method": self.command,
                            "expect": self.headers.get("Expect", ""),
                            "parts": parse_multipart(self.headers.get("Content-Type", ""), body)})
        else:
            self.send_body(404, b"no such route", "text/plain")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that
        # refuses the certificate never stalls the listener.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)


def exit_with_parent():
    # A test killed by its time limit leaves no peer behind.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.cert, args.key)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
