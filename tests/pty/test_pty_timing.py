#!/usr/bin/env python3
"""The silence that ends a request, as a host program on vboard's line sees it at real time.

A host types "RTC C01" one byte at a time. With 46 ms between bytes the board must take it
as one request (the reply is the RTC's date); with 54 ms, as seven one-byte requests (each
byte echoed on its own, about 50 ms after it was written). Any other outcome is a framing
mistake, and none is allowed on a host that kept time.

The gaps are 4 ms either side of the 50 ms silence, and the host has to hold them: a round
in which the host's own writes were more than HOST_SLACK_MS off is run again. So is a
round with a mistake during which the host did not keep time by as much as the mistake
(host_timing.py: its own hand-overs across a pty or TCP pair of its own, its CPU pressure,
and how long vboard waited for a CPU); vboard's own word that it fell more than
LAG_REPORT_MS behind the wall clock is reported beside, never an excuse. A loaded machine
delays the kernel's hand-over of a written byte by milliseconds, and a byte 4 ms late
splits or joins a request. Up to four tries a round, and as many redone rounds in all as rounds asked; a
round still spoilt then is left unjudged and named, and with fewer rounds judged than asked
the test is skipped (exit 77), naming the host as the cause.

Usage: test_pty_timing.py VBOARD ROUNDS [--tcp] [VBOARD OPTIONS...]"""
import os
import re
import select
import subprocess
import sys
import tempfile
import threading
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_timing import HostProbe, realtime_priority  # noqa: E402
from vboard_proc import read_announcement, stop  # noqa: E402

SKIP = 77
STARTUP_LIMIT_S = 20.0
REQUEST = b"RTC C01"
DATE_REPLY = re.compile(rb"OK : RTC C01 : 20\d\d/\d\d/\d\d \d\d:\d\d:\d\d")
HOST_SLACK_MS = 1.5
# One byte's echo arrives about 50 ms after it was written (the silence, then one frame);
# a byte merged with the next would come back only after the next one's silence.
ECHO_WINDOW_MS = (45.0, 80.0)
REPLY_LIMIT_S = 1.5
QUIET_S = 0.06  # after a whole reply: anything more is a mistake of this round
LAG_REPORT_MS = 15


def watch_lag(proc, episodes):
    """Arrival times of vboard's 'behind the wall clock' lines, as they come."""
    for raw in iter(proc.stdout.readline, b""):
        if b"behind the wall clock" in raw and b"caught up" not in raw:
            episodes.append(time.monotonic())


def wait_until(t):
    """Sleeps to just before `t`, then spins: time.sleep alone overshoots by a scheduler tick."""
    while True:
        left = t - time.monotonic()
        if left <= 0:
            return
        if left > 0.002:
            time.sleep(left - 0.0015)


def read_stamped(fd, got, complete, limit_s):
    """Adds (byte, arrival time) to `got` until `complete(reply)` holds and QUIET_S has
    passed without a byte, or `limit_s` is over."""
    deadline = time.monotonic() + limit_s
    last = time.monotonic()
    while time.monotonic() < deadline:
        if complete(bytes(b for b, _ in got)) and time.monotonic() - last >= QUIET_S:
            break
        ready, _, _ = select.select([fd], [], [], 0.005)
        if ready:
            now = time.monotonic()
            got += [(b, now) for b in os.read(fd, 256)]
            last = now
    return got


def one_round(port, gap_ms):
    """Sends REQUEST with `gap_ms` between bytes; returns (host gap error in ms, written
    times, stamped reply). Reply bytes that come while it is still sending are collected."""
    fd = port.fileno()
    got, written = [], []
    start = time.monotonic() + 0.01
    for i, b in enumerate(REQUEST):
        due = start + i * gap_ms / 1000.0
        # Listen while waiting, so that early echoes are stamped when they come.
        while time.monotonic() < due - 0.002:
            ready, _, _ = select.select([fd], [], [], max(0.0, due - 0.002 - time.monotonic()))
            if ready:
                now = time.monotonic()
                got += [(x, now) for x in os.read(fd, 256)]
        wait_until(due)
        os.write(fd, bytes([b]))
        written.append(time.monotonic())
    if gap_ms < 50:
        complete = lambda r: DATE_REPLY.match(r) is not None or len(r) >= 40
    else:
        complete = lambda r: len(r) >= len(REQUEST)
    read_stamped(fd, got, complete, REPLY_LIMIT_S)
    gaps = [(b - a) * 1000.0 for a, b in zip(written, written[1:])]
    error = max(abs(g - gap_ms) for g in gaps)
    return error, written, got


def judge(gap_ms, written, got):
    """(None, 0) when the board framed the bytes as it should, else what went wrong and by
    how much (ms): a byte echoed outside its window by as much as it missed it, a request
    split or joined by the 4 ms between the gap and the silence."""
    reply = bytes(b for b, _ in got)
    if gap_ms < 50:
        if not DATE_REPLY.fullmatch(reply.rstrip(b"\0")):
            return "one request expected, got back %r at %s ms after the first write" % (
                reply, ", ".join("%.1f" % ((at - written[0]) * 1000.0) for _, at in got)), 4.0
        return None, 0.0
    if reply != REQUEST:
        return "seven one-byte requests expected, got back %r" % reply, 4.0
    for i, ((_, at), w) in enumerate(zip(got, written)):
        delay = (at - w) * 1000.0
        if not ECHO_WINDOW_MS[0] <= delay <= ECHO_WINDOW_MS[1]:
            return "byte %d echoed %.1f ms after it was written" % (i, delay), max(
                ECHO_WINDOW_MS[0] - delay, delay - ECHO_WINDOW_MS[1])
    return None, 0.0


def main():
    vboard, rounds = sys.argv[1], int(sys.argv[2])
    extra = sys.argv[3:]
    tcp = "--tcp" in extra
    extra = [x for x in extra if x != "--tcp"]
    mistakes, unjudged, excused, redone, host_errors, echo_delays = [], [], [], 0, [], []
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyBOARD")
        line = ["--tcp", "0"] if tcp else ["--pty-link", link]
        proc = subprocess.Popen([vboard, "--speed", "realtime", "--lag-report", str(LAG_REPORT_MS)]
                                + line + extra, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lag_episodes = []
        try:
            url, _ = read_announcement(proc, STARTUP_LIMIT_S)
            threading.Thread(target=watch_lag, args=(proc, lag_episodes), daemon=True).start()
            # The host then wakes on time for its writes even on a loaded machine; without
            # it the rounds it spoils are redone.
            realtime_priority()
            redo_budget = rounds  # keeps a busy machine from stretching the test
            port = serial.serial_for_url(url, timeout=0) if tcp else serial.Serial(link, 115200, timeout=0)
            with port:
                port.reset_input_buffer()
                for n, gap_ms in enumerate([46, 54] * rounds):
                    for _attempt in range(4):
                        begin = time.monotonic()
                        with HostProbe(tcp) as probe:
                            probe.watch(proc.pid)
                            error, written, got = one_round(port, gap_ms)
                            time.sleep(0.05)  # a report of a stall comes once the stall is over
                        stalled = any(t >= begin for t in lag_episodes)
                        why, miss_ms = judge(gap_ms, written, got)
                        host = probe.report(miss_ms=miss_ms if why else None)
                        # vboard's own word that it fell behind is no excuse: the host's
                        # figures (vboard's own waits for a CPU among them) must show why.
                        spoilt = error > HOST_SLACK_MS or (why and host["excuses"])
                        if spoilt and why:
                            excused.append("round %d, %d ms: %s; host: %s%s" % (
                                n, gap_ms, why, host["text"], ", vboard fell behind" if stalled else ""))
                        if not spoilt or redo_budget == 0:
                            break
                        redo_budget -= 1
                        redone += 1
                    if spoilt:
                        unjudged.append("round %d, %d ms: the host did not keep time (its writes off by up "
                                        "to %.2f ms; %s%s)" % (n, gap_ms, error, host["text"],
                                                               ", vboard fell behind" if stalled else ""))
                        continue
                    host_errors.append(error)
                    if why:
                        mistakes.append("round %d, %d ms: %s; host: %s" % (n, gap_ms, why, host["text"]))
                    elif gap_ms > 50:
                        echo_delays += [(at - w) * 1000.0 for (_, at), w in zip(got, written)]
        finally:
            stop(proc)
    judged = 2 * rounds - len(unjudged)
    print("%d rounds judged (%d per gap asked), %d framing mistakes, %d rounds redone and %d "
          "left unjudged for a host that did not keep time" % (judged, rounds, len(mistakes), redone,
                                                              len(unjudged)))
    if host_errors:
        print("host write jitter: largest gap error %.3f ms, median %.3f ms"
              % (max(host_errors), sorted(host_errors)[len(host_errors) // 2]))
    if echo_delays:
        print("one-byte echo after its write: %.2f to %.2f ms" % (min(echo_delays), max(echo_delays)))
    print("vboard fell more than %d ms behind the wall clock %d times" % (LAG_REPORT_MS, len(lag_episodes)))
    for line in ["redone: " + x for x in excused] + unjudged + mistakes:
        print(line)
    if mistakes:
        sys.exit("%d framing mistakes in %d rounds on a host that kept time" % (len(mistakes), judged))
    if judged < rounds:
        print("SKIPPED: the host did not keep time in %d of %d rounds: too few judged"
              % (len(unjudged), 2 * rounds))
        sys.exit(SKIP)


if __name__ == "__main__":
    main()
