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


def stream_size():
    return int(os.environ.get("FAKE_STREAM", "0") or 0)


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


def log_digest(fake, what, data):
    fake.log("stream %s n=%d sha=%s" % (what, len(data), hashlib.sha256(data).hexdigest()))
