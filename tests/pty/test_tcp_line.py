#!/usr/bin/env python3
"""USART2 on a TCP port (vboard --tcp): pyserial's socket:// URL sends requests and reads
their echo, as on the pty; the port takes one client at a time, closing a second one at
once; a client may leave and another come; --tcp with --pty-link is refused; rtcctl opens
the same URL, and says so when nothing listens there.
Usage: test_tcp_line.py VBOARD RTCCTL [VBOARD OPTIONS...]"""
import os
import re
import socket
import subprocess
import sys
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_pty_echo import exchange  # noqa: E402  (the same exchange as on the pty)
from vboard_proc import read_announcement, stop  # noqa: E402

STARTUP_LIMIT_S = 20.0


def main():
    vboard, rtcctl = sys.argv[1], sys.argv[2]
    extra = sys.argv[3:]
    failures = []
    refused = subprocess.run([vboard, "--tcp", "0", "--pty-link", "/tmp/x", "--for", "1"],
                             capture_output=True, text=True)
    if refused.returncode != 2 or "--pty-link" not in refused.stderr:
        failures.append("--tcp with --pty-link: exit %d, %r" % (refused.returncode, refused.stderr))
    proc = subprocess.Popen([vboard, "--speed", "realtime", "--for", "60", "--tcp", "0"] + extra,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        url, _ = read_announcement(proc, STARTUP_LIMIT_S)
        if not url.startswith("socket://127.0.0.1:"):
            sys.exit("--tcp announced %r, not a socket:// URL" % url)
        host, port_no = url[len("socket://"):].split(":")
        for client in range(2):
            with serial.serial_for_url(url, timeout=0.5) as port:
                for request in [b"hello, board", b"a\r\nb\x00c", bytes(range(1, 200))]:
                    reply = exchange(port, request)
                    if reply != request:
                        failures.append("client %d: sent %r, got back %r" % (client, request, reply))
                    time.sleep(0.1)  # more than the 50 ms that end a request
                if client == 0:
                    # A second program on the line is closed at once, and the first keeps it.
                    other = socket.create_connection((host, int(port_no)), timeout=2)
                    try:
                        if other.recv(16) != b"":
                            failures.append("a second client got data instead of being closed")
                    except socket.timeout:
                        failures.append("a second client was left waiting, not closed")
                    other.close()
                    if exchange(port, b"still mine") != b"still mine":
                        failures.append("the first client lost the line to a second one")
            time.sleep(0.2)  # the next client comes after this one has gone
        got = subprocess.run([rtcctl, "--port", url, "get"], capture_output=True, text=True, timeout=30)
        if got.returncode != 0 or not re.search(r"20\d\d[/-]\d\d[/-]\d\d", got.stdout):
            failures.append("rtcctl --port %s get: exit %d, %r %r" % (url, got.returncode, got.stdout, got.stderr))
    finally:
        stop(proc)
    # The port is free again once vboard has gone: nothing answers there.
    got = subprocess.run([rtcctl, "--port", url, "get"], capture_output=True, text=True, timeout=30)
    if got.returncode != 3 or url not in got.stderr:
        failures.append("rtcctl on a closed port: exit %d, %r" % (got.returncode, got.stderr))
    if failures:
        sys.exit("\n".join(failures))
    print("echo through %s, one client at a time: ok" % url)


if __name__ == "__main__":
    main()
