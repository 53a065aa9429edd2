#!/usr/bin/env python3
"""vboard --speed FACTOR: board time follows the wall clock at that factor all along, never
ahead of it. Each line vboard prints at a board time (clock notices, LED changes) must reach
us no earlier than that board time divided by the factor, measured from the first such
line, and not long after it.
Usage: test_speed.py VBOARD"""
import os
import re
import select
import subprocess
import sys
import time

# (factor as given, factor, board seconds to run)
CASES = [("10", 10.0, 7.0), ("0.5", 0.5, 1.6)]
EARLY_S = 0.005  # a line may come this much early: the reader's own wake-up
LATE_S = 0.25    # generous, for a loaded machine; a wrong factor is off by far more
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
        wall0, board0, _ = lines[0]
        worst = 0.0
        for wall, board, text in lines[1:]:
            due = (board - board0) / factor
            off = (wall - wall0) - due
            worst = max(worst, abs(off))
            if off < -EARLY_S or off > LATE_S:
                failures.append("--speed %s: %r came %.3f s after the first line, due at %.3f s"
                                % (given, text, wall - wall0, due))
        print("--speed %s: %d lines, largest distance from their due time %.3f s"
              % (given, len(lines), worst))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
