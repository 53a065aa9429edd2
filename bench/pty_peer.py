#!/usr/bin/env python3
"""Back-to-back exchanges with vboard over its pseudo-terminal, for the board-speed figure
under traffic: each request goes out as soon as the previous reply is complete.

  pty_peer.py VBOARD command|echo BOARD_SECONDS

Starts `VBOARD --speed max --for BOARD_SECONDS`, talks to it until it exits, and prints
one JSON object: board_seconds, host_seconds (launch to exit), exchanges, wrong."""
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time

import serial

REQUESTS = {
    "command": (b"RTC C01\x00", 34),
    "echo": (bytes(ord("A") + i % 26 for i in range(2048)), 2048),
}


def announced_port(proc, limit_s=20.0):
    deadline = time.monotonic() + limit_s
    buf = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
        m = re.search(rb"USART2: (/dev/pts/\d+)", buf)
        if m:
            return m.group(1).decode()
    sys.exit("pty_peer: vboard announced no USART2 pty within %.0f s" % limit_s)


def drain(proc):
    # vboard's LED lines must not fill the pipe and stall it.
    while True:
        ready, _, _ = select.select([proc.stdout], [], [], 0)
        if not ready or not os.read(proc.stdout.fileno(), 65536):
            return


def main():
    vboard, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    request, reply_length = REQUESTS[kind]
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "tty")
        t0 = time.monotonic()
        proc = subprocess.Popen([vboard, "--speed", "max", "--for", "%g" % seconds, "--pty-link", link],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        exchanges = wrong = 0
        try:
            announced_port(proc)
            with serial.Serial(link, 115200, timeout=0.05) as port:
                while proc.poll() is None:
                    try:
                        port.write(request)
                        reply = b""
                        while len(reply) < reply_length and proc.poll() is None:
                            reply += port.read(reply_length - len(reply))
                            drain(proc)
                    except (serial.SerialException, OSError):
                        break
                    if len(reply) == reply_length:
                        exchanges += 1
                        if kind == "echo" and reply != request:
                            wrong += 1
            proc.wait(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        host = time.monotonic() - t0
    if proc.returncode != 0:
        sys.exit("pty_peer: vboard exited with %d" % proc.returncode)
    print(json.dumps({"board_seconds": seconds, "host_seconds": host, "exchanges": exchanges, "wrong": wrong}))


if __name__ == "__main__":
    main()
