"""What the three fake sibling programs share: recording their launches and
reading the behaviour the test chose through environment variables.

FAKE_DIR                 folder for the records (nothing is recorded without it)
FAKE_<NAME>_DIE_FIRST=N  exit with status 3 on the first N launches
FAKE_<NAME>_MODE         "run" (default), "exit" (exit right after recording),
                         "noconnect" (keep running, never connect)
FAKE_STREAM=N            the server and the viewer each send N bytes of a
                         stream of their own over the main pair and log the
                         SHA-256 of what they sent and of what they received
                         ("stream sent|recv n=<bytes> sha=<hex>"); with
                         N = -1 they send without end, paced, and log
                         "stream progress n=<bytes received>" at every MiB
                         and "stream ended n=<bytes received>" when the
                         connection ends
FAKE_STREAM_<NAME>=N     what that program sends instead of FAKE_STREAM (0:
                         nothing; the other side still expects it)
FAKE_STREAM_DIGEST=0     count the stream's bytes without hashing them
                         ("sha=-"): a source and sink fast enough to measure
                         the throughput of what lies between them
FAKE_STREAM_MARK=N       the receiver logs "stream at n=<bytes> mono_ns=<t>"
                         once it has N bytes: a throughput taken from there
                         leaves out what the path held before the receiver
                         began to read
Records in FAKE_DIR: <name>.argv, one JSON line per launch {"pid", "argv"};
<name>.log, one line per event.
"""
import fcntl
import hashlib
import json
import os
import random
import sys
import threading
import time


class Fake:
    def __init__(self, name):
        self.name = name
        self.dir = os.environ.get("FAKE_DIR", "")
        self.mode = os.environ.get("FAKE_%s_MODE" % name.upper(), "run")
        self.die_first = int(os.environ.get("FAKE_%s_DIE_FIRST" % name.upper(), "0") or 0)
        self.launch = self._record_launch()
        threading.Thread(target=exit_with_parent, daemon=True).start()

    def _path(self, suffix):
        return os.path.join(self.dir, self.name + suffix)

    def _record_launch(self):
        if not self.dir:
            return 1
        line = json.dumps({"pid": os.getpid(), "argv": sys.argv[1:]}) + "\n"
        with open(self._path(".argv"), "a+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.seek(0)
            count = sum(1 for _ in f) + 1
            f.write(line)
        return count

    def log(self, text):
        if not self.dir:
            return
        with open(self._path(".log"), "a") as f:
            f.write(text + "\n")

    def mark(self, what):
        """Logs the moment of an event on the clock the benchmarks read
        (CLOCK_MONOTONIC, the same as std::chrono::steady_clock)."""
        self.log("%s mono_ns=%d" % (what, time.monotonic_ns()))

    def start_or_exit(self):
        """Applies the launch-time modes; returns only when the fake should run."""
        if self.launch <= self.die_first:
            self.log("die launch=%d" % self.launch)
            sys.exit(3)
        if self.mode == "exit":
            self.log("exit")
            sys.exit(0)


def option(argv, name):
    """Value after a switch, e.g. option(argv, "-rfbport")."""
    for i, a in enumerate(argv[:-1]):
        if a == name:
            return argv[i + 1]
    return None


def prefixed(argv, prefix):
    """Value of a "-x=value" switch."""
    for a in argv:
        if a.startswith(prefix):
            return a[len(prefix):]
    return None


def exit_with_parent():
    """An agent killed outright leaves no program of its own behind."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def stream_size(name=None):
    """FAKE_STREAM, or what the program of that name sends in stream mode."""
    own = os.environ.get("FAKE_STREAM_%s" % name.upper(), "") if name else ""
    return int(own or os.environ.get("FAKE_STREAM", "0") or 0)


def stream_mode():
    return stream_size("drellmont") > 0 or stream_size("tamblor") > 0


ENDLESS = -1
ENDLESS_CHUNK = 64 << 10
ENDLESS_PAUSE = 0.02    # between chunks: a steady flow, not a flood
PROGRESS_STEP = 1 << 20


class Progress:
    """Counts what an endless stream received and logs every MiB."""

    def __init__(self, fake):
        self.fake = fake
        self.n = 0
        self.logged = 0

    def add(self, count):
        self.n += count
        if self.n - self.logged >= PROGRESS_STEP:
            self.logged = self.n
            self.fake.log("stream progress n=%d" % self.n)

    def ended(self):
        self.fake.log("stream ended n=%d" % self.n)


def stream_bytes(name, size):
    """The bytes a program sends in stream mode: fixed by its name."""
    return random.Random(name).randbytes(size)


STREAM_BLOCK = 1 << 20


def stream_pieces(name, size):
    """The bytes a program sends in stream mode, fixed by its name: one block
    of random bytes, repeated, so that a long stream costs no time to make."""
    block = memoryview(stream_bytes(name, min(size, STREAM_BLOCK)))
    while size > 0:
        piece = block[:min(size, len(block))]
        size -= len(piece)
        yield piece


class StreamDigest:
    """Counts a stream's bytes and, unless FAKE_STREAM_DIGEST=0, hashes them."""

    def __init__(self):
        self.n = 0
        self.sha = None if os.environ.get("FAKE_STREAM_DIGEST") == "0" else hashlib.sha256()

    def update(self, data):
        self.n += len(data)
        if self.sha is not None:
            self.sha.update(data)

    def log(self, fake, what):
        fake.log("stream %s n=%d sha=%s" % (what, self.n, self.sha.hexdigest() if self.sha is not None else "-"))


def stream_over(fake, sock, mine, theirs, head=b"", skip=0):
    """Stream mode on a blocking socket: sends head and the stream of the
    program named mine while it receives the stream of theirs (after skip
    bytes of its head); logs digests and the moments of the first byte
    received and of the end of their stream. Threads and recv_into keep the
    sink fast enough not to be what a throughput figure measures."""
    def send():
        sent = StreamDigest()
        try:
            sock.sendall(head)
            for piece in stream_pieces(mine, stream_size(mine)):
                sock.sendall(piece)
                sent.update(piece)
            sent.log(fake, "sent")
        except OSError:
            fake.log("stream send failed")

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    expected = stream_size(theirs)
    got = StreamDigest()
    view = memoryview(bytearray(STREAM_BLOCK))
    first = True
    mark_at = int(os.environ.get("FAKE_STREAM_MARK", "0") or 0)
    while got.n < expected or skip > 0:
        try:
            k = sock.recv_into(view)
        except OSError:
            k = 0
        if not k:
            break
        if first:
            fake.mark("first byte")
            first = False
        cut = min(skip, k)
        skip -= cut
        got.update(view[cut:k])
        if 0 < mark_at <= got.n:
            fake.mark("stream at n=%d" % got.n)
            mark_at = 0
    fake.mark("stream end")
    got.log(fake, "recv")
    sender.join()
    try:
        while sock.recv(65536):  # hold the pair open until the other side closes it
            pass
    except OSError:
        pass
