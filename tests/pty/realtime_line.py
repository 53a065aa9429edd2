#!/usr/bin/env python3
"""How closely vboard at real time keeps the host's time on USART2's line, both ways.

A host writes single bytes about 60 ms apart (each one a request of its own, which the
firmware echoes) and stamps each write with CLOCK_MONOTONIC; it stamps each echoed byte as
it reads it. vboard traces the line (--vcd, board time) and says which board time stands
for which CLOCK_MONOTONIC time. From the two:

  in:  when each byte's start bit went onto PA3, less its write stamp
  out: when each echoed byte was read, less the middle of its stop bit on PA2

Whether the host itself kept time over a round is measured alongside (host_timing.py: its
own pty or TCP hand-overs, its CPU pressure, the test's own lateness).

  realtime_line.py [--tcp] [--rounds N] [--bytes N] [--json] VBOARD [VBOARD OPTIONS...]

As a test (the default) each round must meet the limits: p95 of `in` at most 0.5 ms,
every byte either way within 1 ms. Rounds run, each on a fresh vboard, until two passed; a
round that missed while the host did not keep time is reported and run again, up to
--rounds in all; never one whose median byte either way is more than 1 ms off, which no
loaded host explains. A round that missed on a host that kept time fails the test; with no
round judged the test is skipped (exit 77) naming the host as the cause. --json runs --rounds rounds and prints every figure for the
bench table instead, judging nothing.
"""
import argparse
import json
import os
import random
import re
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_timing import HostProbe, realtime_priority  # noqa: E402
from vboard_proc import close_line, open_line, read_announcement, stop  # noqa: E402

SKIP = 77
STARTUP_LIMIT_S = 20.0
BIT_S = 1.0 / 115200
STOP_SAMPLE_S = 9.5 * BIT_S  # the middle of the stop bit, after the start edge
GAP_S = 0.060  # more than the 50 ms silence: every byte a request, echoed on its own
GAP_SPREAD_S = 0.007  # so the writes do not keep step with any tick of the host
P95_LIMIT_MS = 0.5
MAX_LIMIT_MS = 1.0
PAYLOAD = b"0123456789"
# An echo comes one silence (50 ms) and a frame after its byte: looked for from a little
# before that on.
ECHO_DUE_S = 0.048


def start_vboard(vboard, extra, tcp, vcd, tmp):
    args = [vboard, "--speed", "realtime", "--vcd", vcd] + extra
    if tcp:
        args += ["--tcp", "0"]
    else:
        args += ["--pty-link", os.path.join(tmp, "ttyBOARD")]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    port, seen = read_announcement(proc, STARTUP_LIMIT_S)
    for text in seen:
        m = re.search(r"board time ([\d.]+) s = CLOCK_MONOTONIC ([\d.]+) s", text)
        if m:
            return proc, (float(m.group(1)), float(m.group(2))), port
    stop(proc)
    sys.exit("vboard did not say which board time stands for which CLOCK_MONOTONIC time; it "
             "said:\n" + "\n".join(seen))


def cpu_is_shared(span_s=0.05):
    """Whether this process loses its CPU to others now: gaps in a short spin."""
    gaps, last, end = 0, time.monotonic(), time.monotonic() + span_s
    while last < end:
        os.sched_yield()
        now = time.monotonic()
        gaps += now - last > 0.0002
        last = now
    return gaps >= 3


def exchange(fd, count, rng):
    """Writes `count` single bytes, each planned GAP_S (plus a spread) after the last, and
    reads what comes back, all in one loop that looks without sleeping near each write and
    while an echo is due, so that neither a write nor a read waits on this process's own
    wake-up. On a host whose CPUs are shared it sleeps instead, at a real-time priority
    where allowed (a spinner there would keep the kernel's workers off its CPU), since
    such a process is woken first. Returns (writes, reads, gap): writes as (plan, stamp
    before, stamp after), reads as (stamp, byte), and the longest this process went
    between two looks while an echo was due (s): an echo read late after such a gap was
    kept from it by the host."""
    spin = not (cpu_is_shared() and realtime_priority())
    try:
        return exchange_at_priority(fd, count, rng, spin)
    finally:
        # The next round's vboard and probe start as ordinary tasks.
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


def exchange_at_priority(fd, count, rng, spin):
    writes, reads = [], []
    plan = time.monotonic() + 0.02
    i = 0
    end = None
    gap, last_look = 0.0, None
    while True:
        now = time.monotonic()
        if last_look is not None:
            gap = max(gap, now - last_look)
            last_look = None
        if i < count and now >= plan:
            t0 = time.monotonic()
            os.write(fd, PAYLOAD[i % len(PAYLOAD):i % len(PAYLOAD) + 1])
            t1 = time.monotonic()
            writes.append((plan, t0, t1))
            i += 1
            plan += GAP_S + rng.uniform(0, GAP_SPREAD_S)
            if i == count:
                end = t1 + 0.2
        if end is not None and now >= end:
            return writes, reads, gap
        look_at = [plan - 0.002] if i < count else [end]
        if spin and len(reads) < len(writes):
            due = writes[len(reads)][2] + ECHO_DUE_S
            look_at.append(due)
            if now >= due:
                last_look = now
        left = min(look_at) - now
        r, _, _ = select.select([fd], [], [], left if left > 0 else 0)
        if r:
            t = time.monotonic()
            try:
                data = os.read(fd, 256)
            except BlockingIOError:
                data = b""
            reads += [(t, b) for b in data]
        elif left <= 0:
            os.sched_yield()


def vcd_frames(path, signal_name):
    """Board times (s) of the start edges of the frames on one pin of the trace (the pin's
    name, or the pin's name and its use: PA3 or PA3_USART2_RX)."""
    ident, t, level, starts = None, 0, None, []
    frame_ns = 10 * BIT_S * 1e9
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("$var"):
                p = line.split()
                if p[4] == signal_name or p[4].startswith(signal_name + "_"):
                    ident = p[3]
            elif line.startswith("#"):
                t = int(line[1:])
            elif ident is not None and len(line) >= 2 and line[1:] == ident and line[0] in "01x":
                v = line[0]
                if level == "1" and v == "0" and (not starts or t - starts[-1] > frame_ns - 1e3):
                    starts.append(t)
                level = v
    return [s / 1e9 for s in starts]


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def figures(ms):
    return {"p50": pct(ms, 0.5), "p95": pct(ms, 0.95), "max": max(ms, key=abs), "n": len(ms)}


def one_round(vboard, extra, tcp, count, rng):
    """One vboard, `count` bytes each way; the round's figures, what it missed, and how the
    host kept time over it."""
    with tempfile.TemporaryDirectory() as tmp:
        vcd = os.path.join(tmp, "line.vcd")
        proc, (board0, mono0), port = start_vboard(vboard, extra, tcp, vcd, tmp)
        try:
            fd, keep = open_line(port, os.path.join(tmp, "ttyBOARD"))
            time.sleep(0.1)
            while select.select([fd], [], [], 0)[0]:
                os.read(fd, 256)
            with HostProbe(tcp) as probe:
                writes, reads, look_gap = exchange(fd, count, rng)
            close_line(fd, keep)
        finally:
            stop(proc)
        into = vcd_frames(vcd, "PA3")
        back = vcd_frames(vcd, "PA2")
    to_mono = lambda b: mono0 + (b - board0)
    # Only frames after the first write are the host's and their echoes.
    into = [b for b in into if to_mono(b) > writes[0][1] - 0.001]
    back = [b for b in back if to_mono(b) > writes[0][1]]
    ins = [(to_mono(s) - w[1]) * 1e3 for s, w in zip(into, writes)]
    outs = [(t - to_mono(s + STOP_SAMPLE_S)) * 1e3 for s, (t, _) in zip(back, reads)]
    own_late = max(max((t0 - plan) * 1e3 for plan, t0, _ in writes), look_gap * 1e3)
    e = {"host": probe.report(own_late), "in": figures(ins) if ins else None,
         "out": figures(outs) if outs else None, "ins": ins, "outs": outs}
    # A byte lost or changed is vboard's fault whatever the host's timing: never excused.
    faults = []
    if len(into) != len(writes):
        faults.append("%d bytes written, %d frames on PA3" % (len(writes), len(into)))
    expected = (PAYLOAD * (count // len(PAYLOAD) + 1))[:count]
    if bytes(b for _, b in reads) != expected:
        faults.append("echo %r for the single-byte requests %r" % (bytes(b for _, b in reads), expected))
    problems = list(faults)
    if ins and (e["in"]["p95"] > P95_LIMIT_MS or max(abs(x) for x in ins) > MAX_LIMIT_MS):
        problems.append("host bytes on the line: %s after their write" % show(e["in"]))
    if outs and max(abs(x) for x in outs) > MAX_LIMIT_MS:
        problems.append("reply bytes read: %s after their stop bit" % show(e["out"]))
    e["problems"], e["faults"] = problems, faults
    return e


def show(f):
    return "p50 %.3f, p95 %.3f, max %.3f ms" % (f["p50"], f["p95"], f["max"]) if f else "none"


def describe(e):
    return "in %s; out %s; host: %s" % (show(e["in"]), show(e["out"]), e["host"]["text"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tcp", action="store_true", help="the line on vboard's TCP port, not the pty")
    ap.add_argument("--rounds", type=int, default=None, help="rounds at most (test: 6) or in all (--json: 3)")
    ap.add_argument("--bytes", type=int, default=40)
    ap.add_argument("--json", action="store_true", help="print the figures as JSON, judge nothing")
    ap.add_argument("vboard")
    ap.add_argument("extra", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    rng = random.Random(1)
    if a.json:
        rounds = [one_round(a.vboard, a.extra, a.tcp, a.bytes, rng) for _ in range(a.rounds or 3)]
        pooled = {k: figures(sum((r[k + "s"] for r in rounds), [])) for k in ("in", "out")}
        for r in rounds:
            del r["ins"], r["outs"]
        print(json.dumps({"rounds": rounds, "all": pooled}, indent=1))
        return
    passed, missed, n = 0, [], 0
    while n < (a.rounds or 6) and passed < 2 and not missed:
        e = one_round(a.vboard, a.extra, a.tcp, a.bytes, rng)
        # A loaded host spoils some bytes, not the typical one: a median out of bounds is
        # vboard's, whatever the host did.
        typical = all(e[k] is None or abs(e[k]["p50"]) <= MAX_LIMIT_MS for k in ("in", "out"))
        excused = e["problems"] and not e["faults"] and typical and not e["host"]["kept"]
        print("round %d: %s%s" % (n, describe(e), " -- missed on a host that did not keep time: "
                                  "not judged" if excused else ""))
        for p in e["problems"]:
            print("   " + p)
        n += 1
        if excused:
            continue
        if e["problems"]:
            missed.append("round %d: %s" % (n - 1, "; ".join(e["problems"])))
        else:
            passed += 1
    if missed:
        sys.exit("a round lost a byte or, on a host that kept time, missed the limits: " + missed[0])
    if not passed:
        print("SKIPPED: each of %d rounds missed while the host did not keep time (see each "
              "round's 'host:'), so vboard's timing could not be judged" % n)
        sys.exit(SKIP)
    print("%d rounds within the limits, %d not judged for a host that did not keep time" % (passed, n - passed))


if __name__ == "__main__":
    main()
