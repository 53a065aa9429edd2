#!/usr/bin/env python3
"""How closely a board keeps to the wall clock under the heaviest traffic the firmware
takes: 2048-byte messages echoed back to back, each sent the moment the previous echo is
complete, at --speed realtime.

  echo_flood.py [--json] [--seconds S] VBOARD [VBOARD OPTIONS...]

Runs VBOARD --speed realtime --for S (6 unless given) with the options after it (--cpu emu
for the emulated chip), checks every echo, and prints vboard's closing lines, or with
--json one line: the share of slices within 1 ms of the wall clock, the slices, the worst
lag, the echoes, and the machine's load over the run (a loaded host delays the board's
wake-ups, and so the figure).
"""
import argparse
import json
import os
import re
import select
import subprocess
import sys
import threading
import time
import tty

MESSAGE = bytes(ord("A") + i % 26 for i in range(2048))
ECHO_LIMIT_S = 5.0
START_LIMIT_S = 20.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("vboard")
    ap.add_argument("options", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    load_before = os.getloadavg()[0]
    board = subprocess.Popen([a.vboard, "--speed", "realtime", "--for", "%g" % a.seconds] + a.options,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log = []
    port = None
    limit = time.monotonic() + START_LIMIT_S
    while port is None:
        line = board.stdout.readline().decode(errors="replace")
        if not line or time.monotonic() > limit:
            board.kill()
            raise SystemExit("echo_flood: no pty announced; vboard said:\n" + "".join(log))
        log.append(line)
        if "USART2: " in line:
            port = line.split("USART2: ", 1)[1].split()[0]
    # Its further output, read as it comes so that the board never waits on a full pipe.
    reader = threading.Thread(target=lambda: log.extend(l.decode(errors="replace") for l in board.stdout))
    reader.start()
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    echoes = 0
    while board.poll() is None:
        try:
            os.write(fd, MESSAGE)
        except OSError:
            break  # the board has closed its end
        got = b""
        limit = time.monotonic() + ECHO_LIMIT_S
        while len(got) < len(MESSAGE) and time.monotonic() < limit:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                if board.poll() is not None:
                    break
                continue
            try:
                got += os.read(fd, 4096)
            except OSError:
                break
        if len(got) < len(MESSAGE):
            break  # the run has ended inside this message
        if got[:len(MESSAGE)] != MESSAGE:
            raise SystemExit("echo_flood: echo %d came back altered" % (echoes + 1))
        echoes += 1
    os.close(fd)
    board.wait()
    reader.join()
    text = "".join(log)
    if board.returncode != 0:
        raise SystemExit("echo_flood: vboard failed:\n" + text)
    m = re.search(r"board time within 1 ms of the wall clock in ([\d.]+) % of (\d+) slices, "
                  r"at most ([\d.]+) ms \(wall time\) behind", text)
    if not m:
        raise SystemExit("echo_flood: no timekeeping line from vboard:\n" + text)
    if a.json:
        print(json.dumps({"within_1ms_pct": float(m.group(1)), "slices": int(m.group(2)),
                          "worst_behind_ms": float(m.group(3)), "echoes": echoes, "seconds": a.seconds,
                          "load": max(load_before, os.getloadavg()[0])}))
    else:
        sys.stdout.write("".join(l for l in log if l.startswith("vboard:")))
        print("echo_flood: %d echoes of 2048 bytes; load %.1f" % (echoes, max(load_before, os.getloadavg()[0])))


if __name__ == "__main__":
    main()
