#!/usr/bin/env python3
"""vboard --speed FACTOR: board time follows the wall clock at that factor all along. For
each line vboard prints at a board time (clock notices, LED changes), its arrival minus its
board time divided by the factor is the same for all of them, up to SPREAD_S: a line that
comes late (a busy host) widens it a little, a wrong factor by the error times the run.
Usage: test_speed.py VBOARD"""
import os
import re
import select
import subprocess
import sys
import time

# (factor as given, factor, board seconds to run)
CASES = [("10", 10.0, 7.0), ("0.5", 0.5, 1.6)]
SPREAD_S = 0.1
STAMP = re.compile(r"^\[?(\d+\.\d+) s\]? ")


def stamped_lines(cmd, limit_s):
    """(arrival time, board time, text) of each line with a board time in front."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    got, buf = [], b""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.05)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        now = time.monotonic()
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode(errors="replace")
            m = STAMP.match(text)
            if m:
                got.append((now, float(m.group(1)), text))
    proc.kill()
    proc.wait()
    return proc.returncode, got


def main():
    vboard = sys.argv[1]
    failures = []
    for given, factor, board_s in CASES:
        _, lines = stamped_lines([vboard, "--speed", given, "--for", str(board_s)],
                                 board_s / factor + 20)
        if len(lines) < 3:
            failures.append("--speed %s: only %d stamped lines: %r" % (given, len(lines), lines))
            continue
        offsets = [(wall - board / factor, text) for wall, board, text in lines]
        first, last = min(offsets), max(offsets)
        spread = last[0] - first[0]
        if spread > SPREAD_S:
            failures.append("--speed %s: %r is %.3f s later against its board time than %r"
                            % (given, last[1], spread, first[1]))
        print("--speed %s: %d lines over %.1f s, spread %.3f s" % (given, len(lines),
                                                                   board_s / factor, spread))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
