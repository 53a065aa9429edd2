"""What an open page costs the native board at --speed max: its speed with the page open in
headless Chromium against the same run without --web, runs interleaved (one without, one
with, and again) so that a change in the machine's load falls on both alike; and how many
events per second the channel carried meanwhile.

    web_speed.py VBOARD [--for BOARD_SECONDS] [--runs N] [--cpus LIST]
                        [--callgrind BOARD_SECONDS] [--trace-for BOARD_SECONDS]

--cpus pins vboard (only vboard: Chromium and this script stay where they are) with taskset.
--callgrind also counts, under valgrind, the host instructions vboard's main loop spends
per board millisecond with and without the page: a figure the machine's load does not move.
Its page runs are slowed by valgrind, so the work the page gets per wall second (the status,
the event batches) weighs far more there than at full speed: an upper bound of the cost.
--trace-for adds a run with every register access logged to a client: what the channel
carries when it carries the most.

Prints one line of JSON. With the page: board time over wall time between the first and the
last status the page received (the page is open for the whole of that span). Without: the
board's own closing line (board time over the host time of its main loop)."""
import argparse
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))

STOPPED = re.compile(r"stopped at board time ([0-9.]+) s after ([0-9.]+) s of host time")
URL = re.compile(r"web: the board's page is at http://127.0.0.1:(\d+)/")


def pinned(cmd, cpus):
    return (["taskset", "-c", cpus] if cpus else []) + cmd


def without_page(vboard, board_s, cpus):
    out = subprocess.run(pinned([vboard, "--speed", "max", "--for", str(board_s)], cpus),
                         check=True, capture_output=True, text=True).stdout
    m = STOPPED.search(out)
    return float(m.group(1)) / float(m.group(2))


def open_page(driver, port, trace=False):
    driver.get("http://127.0.0.1:%d/" % port)
    # A second channel beside the page's own, that only records the statuses (and, with
    # `trace`, asks for every register access, which the channel then carries too).
    driver.execute_script("""
        window.samples = [];
        const ws = new WebSocket(`ws://${location.host}/ws`);
        if (arguments[0]) ws.onopen = () => ws.send(JSON.stringify({op: 'trace', on: true}));
        ws.onmessage = (e) => { const m = JSON.parse(e.data);
          if (m.type === 'status') window.samples.push([Date.now(), m.time, m.events]); };""",
                          trace)


def run_with_page(cmd, trace=False):
    """Starts `cmd` (a vboard with --web 0), opens the page on it, returns the samples the
    page saw and vboard's output once it has ended."""
    from test_page import browser
    driver = browser()  # started first, so that the page opens as soon as the board is up
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    port = None
    for line in proc.stdout:
        lines.append(line)
        m = URL.match(line)
        if m:
            port = int(m.group(1))
            break
    rest = []
    reader = threading.Thread(target=lambda: rest.append(proc.stdout.read()), daemon=True)
    reader.start()
    samples = []
    try:
        if port is None:
            raise SystemExit("no page URL from: " + "".join(lines))
        try:
            open_page(driver, port, trace)
        except Exception:
            if proc.poll() is None:
                raise
            raise SystemExit("web_speed: vboard ended before the page could open; give it more "
                             "board time (--for, --callgrind)") from None
        while proc.poll() is None:
            samples = driver.execute_script("return window.samples") or samples
            time.sleep(0.2)
    finally:
        driver.quit()
        proc.wait()
        reader.join()
    return samples, "".join(lines + rest)


def with_page(vboard, board_s, cpus, trace=False):
    samples, out = run_with_page(
        pinned([vboard, "--speed", "max", "--for", str(board_s), "--web", "0"], cpus), trace)
    # The page's own channel and this sampling one were both open from the first sample on,
    # so the span runs from the second sample to a later last one.
    if len(samples) < 3 or samples[-1][0] <= samples[1][0]:
        raise SystemExit("web_speed: the page received %d status%s in a run of %g board s: too "
                         "short to measure; give it more board time (--for, at least a few "
                         "seconds of wall time)" % (len(samples), "" if len(samples) == 1 else "es",
                                                    board_s))
    (w0, t0, e0), (w1, t1, e1) = samples[1], samples[-1]
    wall = (w1 - w0) / 1000
    m = STOPPED.search(out)
    # vboard's own figure as well, the one the runs without the page give: it includes the
    # moments before the page connected.
    return {"speed": (t1 - t0) / 1e9 / wall, "events_per_s": (e1 - e0) / wall, "wall_s": wall,
            "own_speed": float(m.group(1)) / float(m.group(2))}


def loop_instructions(out_dir):
    """Instructions counted in the callgrind files under `out_dir`: vboard's main loop only
    (the board, the native firmware, the page's front on the board's thread)."""
    total = 0
    for path in glob.glob(os.path.join(out_dir, "cg.*")):
        with open(path) as f:
            total += sum(int(line.split()[1]) for line in f if line.startswith("totals: "))
    if total == 0:
        raise SystemExit("no callgrind totals in " + out_dir)
    return total


def callgrind(vboard, board_s, page):
    with tempfile.TemporaryDirectory() as d:
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               "--toggle-collect=vboard::Session::run(*",
               "--callgrind-out-file=" + os.path.join(d, "cg.%p"), vboard, "--speed", "max",
               "--for", str(board_s)]
        if page:
            _, out = run_with_page(cmd + ["--web", "0"])
        else:
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        m = STOPPED.search(out)
        if not m:
            raise SystemExit("vboard did not stop as asked: " + out)
        return loop_instructions(d) / (float(m.group(1)) * 1000)


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": values}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vboard")
    ap.add_argument("--for", dest="board_s", type=float, default=20000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="", help="taskset's list for vboard, e.g. 10")
    ap.add_argument("--callgrind", type=float, default=0, metavar="BOARD_SECONDS")
    ap.add_argument("--trace-for", type=float, default=0, metavar="BOARD_SECONDS",
                    help="also one run with every register access logged to the page")
    a = ap.parse_args()
    plain, paged = [], []
    for _ in range(a.runs):
        plain.append(without_page(a.vboard, a.board_s, a.cpus))
        paged.append(with_page(a.vboard, a.board_s, a.cpus))
    speed = statistics.median(p["speed"] for p in paged)
    result = {
        "native_board_speed_with_page": speed,
        "native_board_speed_without_page": statistics.median(plain),
        "with_page_share": speed / statistics.median(plain),
        "channel_events_per_second": statistics.median(p["events_per_s"] for p in paged),
        "with_page": spread([p["speed"] for p in paged]),
        "without_page": spread(plain),
        "with_page_by_vboard": spread([p["own_speed"] for p in paged]),
        "cpus": a.cpus or "any"}
    if a.trace_for > 0:
        t = with_page(a.vboard, a.trace_for, a.cpus, trace=True)
        result["with_register_log"] = {"board_seconds": a.trace_for, "speed": t["speed"],
                                       "channel_events_per_second": t["events_per_s"]}
    if a.callgrind > 0:
        without = callgrind(a.vboard, a.callgrind, False)
        with_ = callgrind(a.vboard, a.callgrind, True)
        result["callgrind_instructions_per_board_ms"] = {
            "without_page": without, "with_page": with_, "with_page_share": without / with_,
            "board_seconds": a.callgrind}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
