#!/usr/bin/env python3
"""The wire suite against vboard, standing in for a flashed board: vboard starts with its
USART2 pty linked at a path in a fresh directory, and the suite gets only that path, as
it would get /dev/ttyACM0. Usage: on_vboard.py VBOARD RTCCTL

The suite keeps real time as a board does (replies framed by the line's silence), which a
starved host cannot give: a late slice splits a reply in two. A failed run counts against
vboard unless both the host's own probe (host_timing.py) saw the host not keep time, by
delays of its own that can account for how far vboard fell behind the wall clock, and
vboard itself said it fell behind; such a run is made again on a fresh board, and
after ATTEMPTS of them the suite is skipped (exit 77) naming the host."""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_timing import HostProbe  # noqa: E402
from vboard_proc import stop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
START_LIMIT_S = 20.0
ATTEMPTS = 3
# Behind the wall clock by more than this, the board may pause inside a reply for longer
# than a client's end-of-reply silence (rtcctl's is 100 ms).
BEHIND_MS = 50.0
SKIP = 77


def run_once(vboard, rtcctl, probe):
    """The suite's exit status and what vboard said; `probe` watches vboard."""
    with tempfile.TemporaryDirectory(prefix="wire-") as tmp:
        link = os.path.join(tmp, "ttyBOARD")
        log_path = os.path.join(tmp, "vboard.log")
        with open(log_path, "w+b") as log:
            proc = subprocess.Popen([vboard, "--pty-link", link], stdout=log,
                                    stderr=subprocess.STDOUT)
            probe.watch(proc.pid)
            try:
                deadline = time.monotonic() + START_LIMIT_S
                while not os.path.exists(link) and time.monotonic() < deadline:
                    if proc.poll() is not None:
                        break
                    time.sleep(0.05)
                if not os.path.exists(link):
                    log.seek(0)
                    sys.exit("vboard made no %s within %.0f s; it said:\n%s"
                             % (link, START_LIMIT_S, log.read().decode(errors="replace")))
                rc = subprocess.call([sys.executable, os.path.join(HERE, "wire_suite.py"),
                                      "--port", link, "--rtcctl", rtcctl, "--fresh", "-v"])
            finally:
                stop(proc)
            log.seek(0)
            return rc, log.read().decode(errors="replace")


def board_behind(said):
    """How far vboard says it fell behind the wall clock (ms), from its closing figures;
    at least 100 when it said it fell that far; 0 when it said neither."""
    worst = 0.0
    if "fallen more than 100 ms behind the wall clock" in said:
        worst = 100.0
    m = re.search(r"at most ([\d.]+) ms \(wall time\) behind", said)
    if m:
        worst = max(worst, float(m.group(1)))
    return worst


def main():
    vboard, rtcctl = sys.argv[1], sys.argv[2]
    excused = []
    for attempt in range(1, ATTEMPTS + 1):
        with HostProbe() as probe:
            rc, said = run_once(vboard, rtcctl, probe)
        if rc == 0:
            return 0
        print("vboard said:\n" + said)
        behind = board_behind(said)
        host = probe.report(miss_ms=behind)
        if not host["excuses"] or behind <= BEHIND_MS:
            print("wire: failed with the board at most %.1f ms behind the wall clock; host: %s"
                  % (behind, host["text"]))
            return rc
        excused.append("the board up to %.0f ms behind the wall clock; %s" % (behind, host["text"]))
        print("wire: run %d failed on a host that did not keep time (%s)%s"
              % (attempt, excused[-1], "; once more on a fresh board" if attempt < ATTEMPTS else ""))
        sys.stdout.flush()
    print("SKIP wire: the host did not keep time in %d runs, each one failed: %s"
          % (ATTEMPTS, " | ".join(excused)))
    return SKIP


if __name__ == "__main__":
    sys.exit(main())
