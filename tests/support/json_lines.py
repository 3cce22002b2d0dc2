"""The line protocol of the test peers that a test steers over standard input
and output: one JSON object a line each way."""
import asyncio
import json
import sys


def write_line(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_requests():
    """Yields each object the test writes, until its input ends; None for a
    line that is not JSON, which the peer answers as it sees fit."""
    reader = asyncio.StreamReader()
    loop = asyncio.get_running_loop()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return  # the test is gone
        try:
            request = json.loads(line)
        except ValueError:
            request = None
        yield request
