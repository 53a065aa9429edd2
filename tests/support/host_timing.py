"""Whether the host itself kept time while a test did: what a test of vboard's real time
measures alongside, so that a loaded machine is named as the cause instead of vboard.

A probe process of its own hands a byte across a pty of its own, or a loopback TCP pair,
every 2 ms and times it, looking for it as vboard does while its line is in use, and times
how late it gets to each look; the kernel's CPU pressure (the share of the last 10 s in
which some task waited for a CPU) and the load average are read with it. A busy host
delays the hand-over now on one CPU, now on another, so the probe cannot excuse single
bytes; it says whether the host kept time over a stretch.

The probe only waits and looks, which a busy host still serves within milliseconds; a
program that needs the CPU, as vboard does, loses far more there. So the probe also watches
the programs a test names (`watch`): how long their threads waited, ready to run, for a CPU
(the kernel's run-queue delay in /proc/PID/task/TID/schedstat)."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import termios
import threading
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
# A host is named as the cause of a test's miss only where it was itself late by at least
# this share of the miss: a program that needs the CPU (an ASan build, the emulated core)
# loses several times what one that only waits and looks does, but a host whose worst delay
# was a few milliseconds cannot account for a reply a quarter of a second late, nor for
# one that never came.
ACCOUNT_SHARE = 0.1
# A watched program that waited for a CPU more than this share of the stretch was not given
# the time it needed.
WAITED_SHARE = 0.1
# What a watched program waited for a CPU within any stretch twice as long as a miss
# accounts for a miss of up to twice that wait.
WAITED_ACCOUNTS = 0.5


def realtime_priority():
    """The lowest real-time priority where the system allows it; False where it does not."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(os.sched_get_priority_min(os.SCHED_FIFO)))
        return True
    except (AttributeError, OSError):
        return False


class OrdinaryPriority:
    """A `with` block in which this process is an ordinary task again, for starting
    another: a child inherits a real-time priority, and an interpreter starting up at one
    keeps everything else off its CPU for tens of milliseconds (vboard among them)."""

    def __enter__(self):
        try:
            self.saved = (os.sched_getscheduler(0), os.sched_getparam(0))
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
        except (AttributeError, OSError):
            self.saved = None
        return self

    def __exit__(self, *exc):
        if self.saved is not None and self.saved[0] != os.SCHED_OTHER:
            os.sched_setscheduler(0, *self.saved)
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


def run_delays(pid):
    """{thread id: nanoseconds it has waited, ready to run, for a CPU} for the threads of
    `pid`; empty once it has ended or where the kernel does not say."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[tid] = int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return out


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
        self.watched = {}  # (name, pid, tid) -> [delay when first seen, latest delay]
        self.names = []
        self.done = threading.Event()
        self.watcher = None
        self.timeline = []  # (monotonic s, ms the watched threads had waited in all by then)

    def watch(self, pid, name="vboard"):
        """Counts how long the threads of process `pid` wait for a CPU from now to the end
        of the block, looked at every 50 ms (a thread that ends keeps what it waited)."""
        if name not in self.names:
            self.names.append(name)
        if self.watcher is None:
            self.pids = []
            self.watcher = threading.Thread(target=self._watch_loop, daemon=True)
        self.pids.append((pid, name))
        self._look_all()
        if not self.watcher.is_alive():
            self.watcher.start()

    def _look(self, pid, name):
        for tid, ns in run_delays(pid).items():
            seen = self.watched.setdefault((name, pid, tid), [ns, ns])
            seen[1] = ns

    def _look_all(self):
        for pid, name in list(self.pids):
            self._look(pid, name)
        self.timeline.append((time.monotonic(), self.waited_ms()))

    def _watch_loop(self):
        while not self.done.wait(0.05):
            self._look_all()

    def worst_wait_ms(self, span_s):
        """The most the watched threads waited for a CPU within any `span_s` of wall time."""
        worst, i = 0.0, 0
        for t, total in self.timeline:
            while t - self.timeline[i][0] > span_s:
                i += 1
            worst = max(worst, total - self.timeline[i][1])
        return worst

    def waited_ms(self):
        """How long the watched programs' threads waited for a CPU, in all, in ms."""
        return sum(last - first for first, last in self.watched.values()) / 1e6

    def __enter__(self):
        self.started = time.monotonic()
        self.pressure = [cpu_pressure()]
        self.load = [loadavg()]
        with OrdinaryPriority():
            self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + (["--tcp"] if self.tcp else []),
                                         stdout=subprocess.PIPE)
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.watcher is not None:
            self.done.set()
            self.watcher.join(timeout=5)
            self._look_all()
        self.span_s = time.monotonic() - self.started
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.communicate(timeout=10)[0]
        self.samples = json.loads(out or b"[]")
        self.pressure.append(cpu_pressure())
        self.load.append(loadavg())
        return False

    def report(self, own_late_ms=0.0, miss_ms=None):
        """A dict: kept (bool), why (text naming what the host did), and the figures.
        `own_late_ms` is how late the test's own process was against its plan (a write
        after its time, a look long after the one before). With
        `miss_ms`, how much later than its bound the test saw what it waited for (a reply
        that never came: at least its time-out), `excuses` says whether the host's own
        delays can account for that miss: it did not keep time, and was itself late by at
        least ACCOUNT_SHARE of the miss."""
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
            why.append("the test's own writes or looks up to %.1f ms late" % own_late_ms)
        r["waited_ms"] = self.waited_ms() if self.names else None
        waited_long = r["waited_ms"] is not None and r["waited_ms"] > WAITED_SHARE * self.span_s * 1e3
        if waited_long:
            why.append("%s waited for a CPU %.0f ms in %.1f s" % (" and ".join(self.names), r["waited_ms"],
                                                                 self.span_s))
        r["kept"] = not why
        host_worst = max(r["worst_ms"] or 0.0, own_late_ms)
        near = None if miss_ms is None or not self.names else self.worst_wait_ms(max(2 * miss_ms, 100.0) / 1e3)
        r["excuses"] = not r["kept"] and (miss_ms is None or host_worst >= ACCOUNT_SHARE * miss_ms
                                          or (near or 0.0) >= WAITED_ACCOUNTS * miss_ms)
        if not r["kept"] and not r["excuses"]:
            why.append("but a host at worst %.1f ms late%s cannot account for a miss of %.0f ms"
                       % (host_worst, "" if near is None else
                          ", with %s waiting at most %.0f ms for a CPU in any %.0f ms," %
                          (" and ".join(self.names), near, max(2 * miss_ms, 100.0)), miss_ms))
        r["why"] = "; ".join(why) if why else "kept time"
        r["text"] = ("load %.1f, CPU pressure %s%s, own hand-overs at worst %s (%d samples)%s: %s"
                     % (r["load"], "%.0f %%" % r["pressure_pct"] if r["pressure_pct"] is not None else "n/a",
                        "" if r["all_cpus"] else " (machine-wide; this run kept to CPUs %s)" % cpu_list(),
                        "%.2f ms" % r["worst_ms"] if worst else "n/a", len(worst),
                        "" if r["waited_ms"] is None or waited_long else
                        ", %s waited for a CPU %.0f ms in %.1f s" % (" and ".join(self.names), r["waited_ms"],
                                                                     self.span_s), r["why"]))
        return r


if __name__ == "__main__":
    probe_main("--tcp" in sys.argv)
