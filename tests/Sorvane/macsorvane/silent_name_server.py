#!/usr/bin/python3
"""A name server that never answers, for a resolv.conf of the test's own.

It binds UDP port 53 on a free loopback address, prints that address on a
line, then prints "query" for each packet it reads and drops. It ends by
itself after LIFETIME seconds (first argument, default 120).
"""
import random
import select
import socket
import sys
import time


def bind_free():
    for _ in range(200):
        address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(2, 254))
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((address, 53))
            return address, sock
        except OSError:
            sock.close()
    sys.exit("no free loopback address for port 53")


def main():
    lifetime = float(sys.argv[1]) if len(sys.argv) > 1 else 120.0
    address, sock = bind_free()
    print(address, flush=True)
    end = time.monotonic() + lifetime
    while time.monotonic() < end:
        readable, _, _ = select.select([sock], [], [], 1.0)
        if readable:
            sock.recvfrom(4096)
            print("query", flush=True)


if __name__ == "__main__":
    main()
