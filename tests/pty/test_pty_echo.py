#!/usr/bin/env python3
"""A real serial program on vboard's USART2 pseudo-terminal: pyserial sends requests and
reads their echo. Usage: test_pty_echo.py VBOARD [VBOARD OPTIONS...]"""
import os
import subprocess
import sys
import tempfile
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vboard_proc import read_announcement, stop  # noqa: E402

STARTUP_LIMIT_S = 20.0
REPLY_LIMIT_S = 5.0


def exchange(port, request):
    port.reset_input_buffer()
    port.write(request)
    reply = b""
    deadline = time.monotonic() + REPLY_LIMIT_S
    while len(reply) < len(request) and time.monotonic() < deadline:
        reply += port.read(len(request) - len(reply))
    return reply


def main():
    vboard = sys.argv[1]
    extra = sys.argv[2:]
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyBOARD")
        proc = subprocess.Popen([vboard, "--speed", "realtime", "--for", "60", "--pty-link", link] + extra,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            path, _ = read_announcement(proc, STARTUP_LIMIT_S)
            if os.path.realpath(link) != path:
                sys.exit("--pty-link: %s points to %s, not %s" % (link, os.path.realpath(link), path))
            failures = []
            with serial.Serial(link, 115200, timeout=0.5) as port:
                # Carriage return, line feed and zero are ordinary data.
                for request in [b"hello, board", b"a\r\nb\x00c", bytes(range(1, 200))]:
                    reply = exchange(port, request)
                    if reply != request:
                        failures.append("sent %r, got back %r" % (request, reply))
                    time.sleep(0.1)  # more than the 50 ms that end a request
            if failures:
                sys.exit("\n".join(failures))
            print("echo through %s (%s): ok" % (path, link))
        finally:
            stop(proc)


if __name__ == "__main__":
    main()
