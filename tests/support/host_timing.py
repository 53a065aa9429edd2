"""Whether the host itself kept time while a test did: what a test of vboard's real time
measures alongside, so that a loaded machine is named as the cause instead of vboard.

A probe process of its own hands a byte across a pty of its own, or a loopback TCP pair,
every 2 ms and times it, looking for it as vboard does while its line is in use, and times
how late it gets to each look; the kernel's CPU pressure (the share of the last 10 s in
which some task waited for a CPU) and the load average are read with it. A busy host
delays the hand-over now on one CPU, now on another, so the probe cannot excuse single
bytes; it says whether the host kept time over a stretch."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

PROBE_PERIOD_S = 0.002
# The host kept time over a stretch when at most this share of its own hand-overs and
# looks were more than LATE_MS late, none more than WORST_MS, and (for a run free to use
# every CPU) the CPU pressure stayed below PRESSURE_PCT.
LATE_MS = 0.5
LATE_SHARE = 0.01
WORST_MS = 2.0
PRESSURE_PCT = 10.0


def realtime_priority():
    """The lowest real-time priority where the system allows it; False where it does not."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(os.sched_get_priority_min(os.SCHED_FIFO)))
        return True
    except (AttributeError, OSError):
        return False


def cpu_pressure():
    """Percent of the last 10 s in which some runnable task waited for a CPU; None where
    the kernel does not say."""
    try:
        with open("/proc/pressure/cpu") as f:
            for line in f:
                if line.startswith("some"):
                    return float(line.split()[1].split("=")[1])
    except (OSError, IndexError, ValueError):
        pass
    return None


def cpu_list():
    cpus = sorted(os.sched_getaffinity(0))
    runs, start = [], cpus[0]
    for a, b in zip(cpus, cpus[1:] + [None]):
        if b != a + 1:
            runs.append("%d" % start if start == a else "%d-%d" % (start, a))
            start = b
    return ",".join(runs)


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def _pair(tcp):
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
    """The probe process: until SIGTERM, then (stamp, hand-over ms, lateness ms) as JSON.

    It waits by looking (a zero-timeout select, the CPU given to anything else runnable
    between two looks), as vboard does while its line is in use, rather than asleep: what
    it measures is then what the kernel delivers to a program that is ready for it and
    whether such a program keeps its CPU, not how long an idle machine takes to wake one
    up. It runs as an ordinary task: at a real-time priority a spinner would keep the
    kernel's own workers (the pty's hand-over among them) off its CPU."""
    wfd, rfd, keep = _pair(tcp)
    done = []
    signal.signal(signal.SIGTERM, lambda *_: done.append(1))
    out = []
    next_t = time.monotonic()
    while not done:
        next_t += PROBE_PERIOD_S
        while time.monotonic() < next_t and not done:
            os.sched_yield()
        t0 = time.monotonic()
        os.write(wfd, b"x")
        limit = t0 + 0.1
        while not done and time.monotonic() < limit:
            if select.select([rfd], [], [], 0)[0]:
                os.read(rfd, 64)
                break
            os.sched_yield()
        t1 = time.monotonic()
        out.append((t0, (t1 - t0) * 1e3, max(0.0, t0 - next_t) * 1e3))
        next_t = max(next_t, time.monotonic())
    sys.stdout.write(json.dumps(out))
    sys.stdout.flush()
    del keep


class HostProbe:
    """Runs the probe for the life of a `with` block; then `report()` says how the host
    kept time over it."""

    def __init__(self, tcp=False):
        self.tcp = tcp
        self.samples = []

    def __enter__(self):
        self.pressure = [cpu_pressure()]
        self.load = [loadavg()]
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + (["--tcp"] if self.tcp else []),
                                     stdout=subprocess.PIPE)
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.communicate(timeout=10)[0]
        self.samples = json.loads(out or b"[]")
        self.pressure.append(cpu_pressure())
        self.load.append(loadavg())
        return False

    def report(self, own_late_ms=0.0):
        """A dict: kept (bool), why (text naming what the host did), and the figures.
        `own_late_ms` is how late the test's own process was against its plan."""
        worst = [max(s[1], s[2]) for s in self.samples]
        late = sum(1 for w in worst if w > LATE_MS)
        pressure = [p for p in self.pressure if p is not None]
        r = {"samples": len(worst), "late_share": late / len(worst) if worst else 1.0,
             "worst_ms": max(worst) if worst else None, "pressure_pct": max(pressure) if pressure else None,
             "load": max(self.load), "own_late_ms": own_late_ms}
        why = []
        if not worst:
            why.append("the probe took no samples")
        else:
            if r["late_share"] > LATE_SHARE:
                why.append("%.1f %% of its own %s hand-overs more than %.1f ms late"
                           % (100 * r["late_share"], "TCP" if self.tcp else "pty", LATE_MS))
            if r["worst_ms"] > WORST_MS:
                why.append("its own hand-over or wake-up %.1f ms late" % r["worst_ms"])
        # The kernel's figure is the whole machine's: a run kept to some of its CPUs
        # (taskset) is judged by its own probe on those, not by the others' queues.
        r["all_cpus"] = len(os.sched_getaffinity(0)) >= (os.cpu_count() or 1)
        if r["all_cpus"] and r["pressure_pct"] is not None and r["pressure_pct"] > PRESSURE_PCT:
            why.append("tasks waited for a CPU %.0f %% of the time" % r["pressure_pct"])
        if own_late_ms > LATE_MS:
            why.append("the test's own writes up to %.1f ms late" % own_late_ms)
        r["kept"] = not why
        r["why"] = "; ".join(why) if why else "kept time"
        r["text"] = ("load %.1f, CPU pressure %s%s, own hand-overs at worst %s (%d samples): %s"
                     % (r["load"], "%.0f %%" % r["pressure_pct"] if r["pressure_pct"] is not None else "n/a",
                        "" if r["all_cpus"] else " (machine-wide; this run kept to CPUs %s)" % cpu_list(),
                        "%.2f ms" % r["worst_ms"] if worst else "n/a", len(worst), r["why"]))
        return r


if __name__ == "__main__":
    probe_main("--tcp" in sys.argv)
