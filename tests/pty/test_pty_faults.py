#!/usr/bin/env python3
"""Line errors put on the running board by hand (vboard --inject): each is reported with its
board time, and the board answers the next request a host sends over the pty.
Usage: test_pty_faults.py VBOARD"""
import os
import queue
import re
import select
import subprocess
import sys
import tempfile
import threading
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vboard_proc import stop  # noqa: E402

FAULTS = [("framing", 1.0), ("noise", 1.6), ("overrun", 2.2)]
DATE_REPLY = re.compile(rb"OK : RTC C01 : 20\d\d/\d\d/\d\d \d\d:\d\d:\d\d\0?")
LINE_LIMIT_S = 20.0


def lines_of(proc, out):
    for raw in iter(proc.stdout.readline, b""):
        out.put(raw.decode(errors="replace").rstrip("\r\n"))
    out.put(None)


def wait_line(lines, pattern, seen):
    deadline = time.monotonic() + LINE_LIMIT_S
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=0.2)
        except queue.Empty:
            continue
        if line is None:
            break
        seen.append(line)
        m = re.search(pattern, line)
        if m:
            return m
    sys.exit("no line matching %r; vboard said:\n%s" % (pattern, "\n".join(seen)))


def request(port, text, limit_s=2.0):
    fd = port.fileno()
    os.write(fd, text)
    reply, last = b"", None
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.02)
        if ready:
            reply += os.read(fd, 256)
            last = time.monotonic()
        elif last is not None and time.monotonic() - last > 0.1:
            break
    return reply


def main():
    vboard = sys.argv[1]
    args = ["--speed", "realtime", "--for", "30"]
    for kind, at in FAULTS:
        args += ["--inject", "%s@%g" % (kind, at)]
    failures, seen = [], []
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyBOARD")
        proc = subprocess.Popen([vboard, "--pty-link", link] + args + sys.argv[2:],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = queue.Queue()
        threading.Thread(target=lines_of, args=(proc, lines), daemon=True).start()
        try:
            wait_line(lines, r"^USART2: /dev/pts/\d+$", seen)
            with serial.Serial(link, 115200, timeout=0) as port:
                port.reset_input_buffer()
                for kind, at in FAULTS:
                    m = wait_line(lines, r"^\[(\d+\.\d+) s\] injected (\w+)", seen)
                    if m.group(2) != kind or abs(float(m.group(1)) - at) > 1e-6:
                        failures.append("expected %s at %g s, vboard said %r" % (kind, at, m.group(0)))
                    # Past the silence that ends a request, so the faulty frame cannot be part
                    # of the next one.
                    time.sleep(0.1)
                    reply = request(port, b"RTC C01")
                    if not DATE_REPLY.fullmatch(reply):
                        failures.append("after %s: RTC C01 answered %r" % (kind, reply))
        finally:
            stop(proc)
    if failures:
        sys.exit("\n".join(failures + ["vboard said:"] + seen))
    print("%d faults injected, reported and followed by an answered request" % len(FAULTS))


if __name__ == "__main__":
    main()
