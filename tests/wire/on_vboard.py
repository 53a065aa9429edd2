#!/usr/bin/env python3
"""The wire suite against vboard, standing in for a flashed board: vboard starts with its
USART2 pty linked at a path in a fresh directory, and the suite gets only that path, as
it would get /dev/ttyACM0. Usage: on_vboard.py VBOARD RTCCTL"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vboard_proc import stop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
START_LIMIT_S = 20.0


def main():
    vboard, rtcctl = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="wire-") as tmp:
        link = os.path.join(tmp, "ttyBOARD")
        log_path = os.path.join(tmp, "vboard.log")
        with open(log_path, "w+b") as log:
            proc = subprocess.Popen([vboard, "--pty-link", link], stdout=log,
                                    stderr=subprocess.STDOUT)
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
            if rc != 0:
                log.seek(0)
                print("vboard said:\n" + log.read().decode(errors="replace"))
    return rc


if __name__ == "__main__":
    sys.exit(main())
