#!/usr/bin/env python3
"""What vboard at --speed realtime costs its host: the CPU time (user + system, every
thread, from /proc/PID/task/*/stat) it takes over a stretch of wall time, as a share of
one core, in four states of the line:

  idle        no client has opened the line
  silent      a client is attached and sends nothing
  typing      a client sends a byte every 60 ms and reads each echo
  after       the same client silent again (from 3 s after its last byte)

  vboard_cpu.py [--json] [--tcp] [--seconds S] VBOARD [VBOARD OPTIONS...]

Prints one line a state, or with --json one object with the shares in % and the machine's
load before and after (a run sharing its CPUs with others shows their load).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from vboard_proc import close_line, open_line, read_announcement, stop  # noqa: E402

SETTLE_S = 3.0  # past vboard's start-up, a client's arrival, or the end of the typing
TYPING_GAP_S = 0.06


def cpu_seconds(pid):
    ticks = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # a thread that ended meanwhile
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def share(pid, seconds, work=None):
    """% of one core vboard used over `seconds` of wall time, while `work(until)` runs."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    if work:
        work(t0 + seconds)
    else:
        time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--tcp", action="store_true", help="the line on vboard's TCP port, not the pty")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("vboard")
    ap.add_argument("options", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyBOARD")
        line = ["--tcp", "0"] if a.tcp else ["--pty-link", link]
        proc = subprocess.Popen([a.vboard, "--speed", "realtime", "--no-console"] + line + a.options,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            url, _ = read_announcement(proc)
            time.sleep(SETTLE_S)
            r = {"idle_pct": share(proc.pid, a.seconds)}
            fd, client = open_line(url, link)
            os.set_blocking(fd, False)
            time.sleep(SETTLE_S)
            r["silent_pct"] = share(proc.pid, a.seconds)
            echoes = [0]

            def typing(until):
                while time.monotonic() < until:
                    os.write(fd, b"1")
                    time.sleep(TYPING_GAP_S)
                    try:
                        echoes[0] += len(os.read(fd, 256))
                    except BlockingIOError:
                        pass

            r["typing_pct"] = share(proc.pid, a.seconds, typing)
            if echoes[0] == 0:
                sys.exit("vboard_cpu: no echo came back while typing")
            time.sleep(SETTLE_S)
            r["after_pct"] = share(proc.pid, a.seconds)
            close_line(fd, client)
        finally:
            stop(proc)
    r.update({"seconds": a.seconds, "load_before": load_before, "load_after": os.getloadavg()[0],
              "line": "tcp" if a.tcp else "pty"})
    if a.json:
        print(json.dumps(r))
        return
    for key, what in (("idle_pct", "no client"), ("silent_pct", "a client attached, silent"),
                      ("typing_pct", "a byte every 60 ms"), ("after_pct", "silent again")):
        print("%-28s %5.1f %% of one core" % (what + ":", r[key]))
    print("over %g s each; load %.1f before, %.1f after" % (a.seconds, load_before, r["load_after"]))


if __name__ == "__main__":
    main()
