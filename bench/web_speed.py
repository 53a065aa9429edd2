"""The native board's speed at --speed max with the page open in headless Chromium, against
the same run without --web, and how many events per second the channel carried meanwhile.

    web_speed.py VBOARD [--for BOARD_SECONDS] [--runs N]

Prints one line of JSON. With the page: board time over wall time between the first and the
last status the page received (the page is open for the whole of that span). Without: the
board's own closing line (board time over the host time of its main loop)."""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))


def without_page(vboard, board_s):
    out = subprocess.run([vboard, "--speed", "max", "--for", str(board_s)], check=True,
                         capture_output=True, text=True).stdout
    m = re.search(r"stopped at board time ([0-9.]+) s after ([0-9.]+) s of host time", out)
    return float(m.group(1)) / float(m.group(2))


def with_page(vboard, board_s):
    from test_page import browser
    proc = subprocess.Popen([vboard, "--speed", "max", "--for", str(board_s), "--web", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = None
    for line in proc.stdout:
        m = re.match(r"web: the board's page is at http://127.0.0.1:(\d+)/", line)
        if m:
            port = int(m.group(1))
            break
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    driver = browser()
    try:
        driver.execute_script("window.name = 'bench'")
        driver.get("http://127.0.0.1:%d/" % port)
        driver.execute_script("""
            window.samples = [];
            const ws = new WebSocket(`ws://${location.host}/ws`);
            ws.onmessage = (e) => { const m = JSON.parse(e.data);
              if (m.type === 'status') window.samples.push([Date.now(), m.time, m.events]); };""")
        samples = []
        while proc.poll() is None:
            samples = driver.execute_script("return window.samples") or samples
            time.sleep(0.2)
    finally:
        driver.quit()
        proc.wait()
    # The page's own channel and this sampling one were both open from the first sample on.
    (w0, t0, e0), (w1, t1, e1) = samples[1], samples[-1]
    wall = (w1 - w0) / 1000
    return (t1 - t0) / 1e9 / wall, (e1 - e0) / wall, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vboard")
    ap.add_argument("--for", dest="board_s", type=float, default=20000)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    plain = [without_page(a.vboard, a.board_s) for _ in range(a.runs)]
    paged = [with_page(a.vboard, a.board_s) for _ in range(a.runs)]
    speed = statistics.median(p[0] for p in paged)
    print(json.dumps({
        "native_board_speed_with_page": speed,
        "native_board_speed_without_page": statistics.median(plain),
        "with_page_share": speed / statistics.median(plain),
        "channel_events_per_second": statistics.median(p[1] for p in paged),
        "runs_with_page": paged, "runs_without_page": plain}))


if __name__ == "__main__":
    main()
