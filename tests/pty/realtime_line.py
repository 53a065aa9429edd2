#!/usr/bin/env python3
"""How closely vboard at real time keeps the host's time on USART2's line, both ways.

A host writes single bytes about 60 ms apart (each one a request of its own, which the
firmware echoes) and stamps each write with CLOCK_MONOTONIC; it stamps each echoed byte as
it reads it. vboard traces the line (--vcd, board time) and says which board time stands
for which CLOCK_MONOTONIC time. From the two:

  in:  when each byte's start bit went onto PA3, less its write stamp
  out: when each echoed byte was read, less the middle of its stop bit on PA2

Whether the host itself kept time is measured alongside, in a process of its own: it
hands a byte across a pty (or a loopback TCP pair) of its own every 2 ms and times it, and
times its own 1 ms sleeps. A round in which the host's own hand-over or wake-up was late
says nothing about vboard.

  realtime_line.py [--tcp] [--rounds N] [--bytes N] [--json] VBOARD [VBOARD OPTIONS...]

As a test (the default) every round on a host that kept time must meet the limits (p95 of
`in` at most 0.5 ms, every byte either way within 1 ms); rounds on a host that did not are
reported and judged no further; with no round judged at all the test is skipped (exit 77)
naming the host as the cause. --json prints the figures for the bench table instead.
"""
import argparse
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vboard_proc import stop  # noqa: E402

SKIP = 77
STARTUP_LIMIT_S = 20.0
BIT_S = 1.0 / 115200
STOP_SAMPLE_S = 9.5 * BIT_S  # the middle of the stop bit, after the start edge
GAP_S = 0.060  # more than the 50 ms silence: every byte a request, echoed on its own
GAP_SPREAD_S = 0.007  # so the writes do not keep step with any tick of the host
P95_LIMIT_MS = 0.5
MAX_LIMIT_MS = 1.0
# The host kept time in a round when its own hand-overs and wake-ups did.
HOST_MAX_MS = 0.5
HOST_LATE_WRITE_MS = 0.2  # the writer's own lateness against its plan
PROBE_PERIOD_S = 0.002


# ---- the host's own delivery, in a process of its own ----

def realtime_priority():
    """The lowest real-time priority where the system allows it, as vboard's reader takes."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(os.sched_get_priority_min(os.SCHED_FIFO)))
        return True
    except (AttributeError, OSError):
        return False


def probe_pair(tcp):
    if tcp:
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        lst.listen(1)
        a = socket.create_connection(lst.getsockname())
        b, _ = lst.accept()
        lst.close()
        for s in (a, b):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return a.fileno(), b.fileno(), (a, b)
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    return slave, master, None


def probe_main(tcp):
    """Until SIGTERM: every PROBE_PERIOD_S a byte across a pair of its own (write stamp to
    read stamp) and the overshoot of the sleep before it; then both lists as JSON lines."""
    realtime_priority()
    wfd, rfd, keep = probe_pair(tcp)
    done = []
    signal.signal(signal.SIGTERM, lambda *_: done.append(1))
    out = []
    next_t = time.monotonic()
    while not done:
        next_t += PROBE_PERIOD_S
        left = next_t - time.monotonic()
        if left > 0:
            time.sleep(left)
        woke = time.monotonic()
        t0 = time.monotonic()
        os.write(wfd, b"x")
        while not done:
            r, _, _ = select.select([rfd], [], [], 0.1)
            if r:
                os.read(rfd, 64)
                break
        t1 = time.monotonic()
        out.append((t0, (t1 - t0) * 1e3, max(0.0, woke - next_t) * 1e3))
        next_t = max(next_t, time.monotonic())
    sys.stdout.write(json.dumps(out))
    sys.stdout.flush()
    del keep


# ---- one run of vboard ----

def start_vboard(vboard, extra, tcp, vcd, tmp):
    args = [vboard, "--speed", "realtime", "--vcd", vcd] + extra
    if tcp:
        args += ["--tcp", "0"]
    else:
        args += ["--pty-link", os.path.join(tmp, "ttyBOARD")]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + STARTUP_LIMIT_S
    seen, buf, ref, port = [], b"", None, None
    while time.monotonic() < deadline and port is None:
        r, _, _ = select.select([proc.stdout], [], [], 0.2)
        if not r:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode(errors="replace").strip("\r")
            seen.append(text)
            m = re.search(r"board time ([\d.]+) s = CLOCK_MONOTONIC ([\d.]+) s", text)
            if m:
                ref = (float(m.group(1)), float(m.group(2)))
            m = re.fullmatch(r"USART2: (\S+)", text)
            if m:
                port = m.group(1)
    if port is None or ref is None:
        stop(proc)
        sys.exit("vboard gave no 'USART2:' line and board clock within %.0f s; it said:\n%s"
                 % (STARTUP_LIMIT_S, "\n".join(seen)))
    return proc, ref, port


def open_line(port, tcp, tmp):
    if tcp:
        m = re.fullmatch(r"socket://([\d.]+):(\d+)", port)
        s = socket.create_connection((m.group(1), int(m.group(2))))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s.fileno(), s
    fd = os.open(os.path.join(tmp, "ttyBOARD"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd, termios.TCSANOW)
    return fd, None


def exchange(fd, count, rng):
    """Writes `count` single bytes, each planned GAP_S (plus a spread) after the last, and
    reads what comes back, all in one loop that spins near each write so that neither a
    write nor a read waits on this process's own wake-up. Returns (writes, reads): writes
    as (plan, stamp before, stamp after), reads as (stamp, byte)."""
    writes, reads = [], []
    plan = time.monotonic() + 0.02
    payload = b"0123456789"
    i = 0
    end = None
    while True:
        now = time.monotonic()
        if i < count and now >= plan:
            t0 = time.monotonic()
            os.write(fd, payload[i % len(payload):i % len(payload) + 1])
            t1 = time.monotonic()
            writes.append((plan, t0, t1))
            i += 1
            plan += GAP_S + rng.uniform(0, GAP_SPREAD_S)
            if i == count:
                end = t1 + 0.2
        if end is not None and now >= end:
            return writes, reads
        left = (plan if i < count else end) - now
        r, _, _ = select.select([fd], [], [], 0 if left < 0.002 else left - 0.0015)
        if r:
            t = time.monotonic()
            try:
                data = os.read(fd, 256)
            except BlockingIOError:
                data = b""
            reads += [(t, b) for b in data]


def vcd_frames(path, signal_name):
    """Board times (s) of the start edges of the frames on one signal of the trace."""
    ident, t, level, starts = None, 0, None, []
    frame_ns = 10 * BIT_S * 1e9
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("$var"):
                p = line.split()
                if p[4] == signal_name:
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


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run(vboard, extra, tcp, rounds, count):
    rng = random.Random(1)
    fifo = realtime_priority()
    with tempfile.TemporaryDirectory() as tmp:
        vcd = os.path.join(tmp, "line.vcd")
        proc, (board0, mono0), port = start_vboard(vboard, extra, tcp, vcd, tmp)
        probe = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--probe"]
                                 + (["--tcp"] if tcp else []), stdout=subprocess.PIPE)
        results = []
        try:
            fd, keep = open_line(port, tcp, tmp)
            time.sleep(0.1)
            while select.select([fd], [], [], 0)[0]:
                os.read(fd, 256)
            for _ in range(rounds):
                load0 = loadavg()
                writes, reads = exchange(fd, count, rng)
                results.append({"writes": writes, "reads": reads, "load": max(load0, loadavg())})
            if keep is not None:
                keep.close()
            else:
                os.close(fd)
        finally:
            probe.send_signal(signal.SIGTERM)
            probe_out = probe.communicate(timeout=10)[0]
            stop(proc)
        host = json.loads(probe_out or b"[]")
        into = vcd_frames(vcd, "PA3")
        back = vcd_frames(vcd, "PA2")
    to_mono = lambda b: mono0 + (b - board0)
    pooled = {"in": [], "out": []}
    all_writes = [w for r in results for w in r["writes"]]
    all_reads = [x for r in results for x in r["reads"]]
    # The firmware's own output before the first request (none expected) would shift the
    # pairing: only frames after the first write count.
    back = [b for b in back if to_mono(b) > all_writes[0][1]]
    out = []
    wi = ri = 0
    for r in results:
        w, rd = r["writes"], r["reads"]
        lo, hi = w[0][1] - 0.01, rd[-1][0] + 0.01 if rd else w[-1][2] + 0.2
        ins = [(to_mono(s) - wr[1]) * 1e3 for s, wr in zip(into[wi:wi + len(w)], w)]
        outs = [(t - to_mono(s + STOP_SAMPLE_S)) * 1e3 for s, (t, _) in zip(back[ri:ri + len(rd)], rd)]
        pooled["in"] += ins
        pooled["out"] += outs
        wi += len(w)
        ri += len(rd)
        mine = [p for p in host if lo <= p[0] <= hi]
        late_writes = max((t0 - plan) * 1e3 for plan, t0, _ in w)
        host_ms = max([p[1] for p in mine] + [p[2] for p in mine] + [0.0])
        entry = {"load": r["load"], "bytes_written": len(w), "bytes_read": len(rd),
                 "host_probe_max_ms": host_ms, "host_probe_samples": len(mine),
                 "host_probe_p95_ms": pct([p[1] for p in mine], 0.95) if mine else None,
                 "writer_late_max_ms": late_writes,
                 "in": figures(ins) if ins else None, "out": figures(outs) if outs else None}
        problems = []
        if len(ins) != len(w):
            problems.append("%d bytes written, %d frames on PA3" % (len(w), len(ins)))
        if bytes(b for _, b in rd) != bytes(b for b in b"0123456789" * (len(w) // 10 + 1))[:len(w)]:
            problems.append("echo %r for %d single-byte requests" % (bytes(b for _, b in rd), len(w)))
        if ins and (entry["in"]["p95"] > P95_LIMIT_MS or max(abs(x) for x in ins) > MAX_LIMIT_MS):
            problems.append("host bytes on the line: p50 %.3f, p95 %.3f, max %.3f ms after their write"
                            % (entry["in"]["p50"], entry["in"]["p95"], entry["in"]["max"]))
        if outs and max(abs(x) for x in outs) > MAX_LIMIT_MS:
            problems.append("reply bytes read: p50 %.3f, p95 %.3f, max %.3f ms after their stop bit"
                            % (entry["out"]["p50"], entry["out"]["p95"], entry["out"]["max"]))
        entry["problems"] = problems
        entry["host_kept_time"] = (host_ms <= HOST_MAX_MS and late_writes <= HOST_LATE_WRITE_MS
                                   and len(mine) > 0)
        out.append(entry)
    return out, {k: figures(v) if v else None for k, v in pooled.items()}, fifo


def describe(e):
    f = lambda d: "p50 %.3f, p95 %.3f, max %.3f ms" % (d["p50"], d["p95"], d["max"]) if d else "none"
    return ("load %.1f; in %s; out %s; host's own hand-over and wake-up at most %.3f ms "
            "(%d samples), its writes at most %.3f ms late"
            % (e["load"], f(e["in"]), f(e["out"]), e["host_probe_max_ms"], e["host_probe_samples"],
               e["writer_late_max_ms"]))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--probe":
        probe_main("--tcp" in sys.argv)
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tcp", action="store_true", help="the line on vboard's TCP port, not the pty")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bytes", type=int, default=40)
    ap.add_argument("--json", action="store_true", help="print the figures as JSON, judge nothing")
    ap.add_argument("vboard")
    ap.add_argument("extra", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    rounds, pooled, fifo = run(a.vboard, a.extra, a.tcp, a.rounds, a.bytes)
    if a.json:
        print(json.dumps({"rounds": rounds, "all": pooled, "realtime_priority": fifo}, indent=1))
        return
    judged = [r for r in rounds if r["host_kept_time"]]
    for n, r in enumerate(rounds):
        print("round %d: %s%s" % (n, describe(r), "" if r["host_kept_time"] else
                                  " -- the host did not keep time: not judged"))
        for p in r["problems"]:
            print("   " + p)
    bad = [r for r in judged if r["problems"]]
    if bad:
        sys.exit("%d of %d rounds on a host that kept time missed: %s"
                 % (len(bad), len(judged), "; ".join(bad[0]["problems"])))
    if not judged:
        print("SKIPPED: the host did not keep time in any round (its own hand-over or wake-up "
              "more than %.1f ms late, or its writes more than %.1f ms late), so vboard's timing "
              "could not be judged" % (HOST_MAX_MS, HOST_LATE_WRITE_MS))
        sys.exit(SKIP)
    print("%d of %d rounds judged, all within the limits" % (len(judged), len(rounds)))


if __name__ == "__main__":
    main()
