#!/usr/bin/env python3
"""board_speed --traffic against a stand-in board whose first reply comes late, as vboard's
does under a wrapper that slows it (valgrind): the wait for a reply is 2 s of wall time, and
--slowdown N makes it N times that, no more; a board that answers nothing before its run
ends is named as such; a failed run leaves no board behind.
Usage: test_board_speed.py BOARD_SPEED"""
import json
import os
import subprocess
import sys
import tempfile
import time

# The stand-in: a pty announced the way vboard announces it, the requests board_speed sends
# answered as the firmware answers them (the first one after --answer-after seconds, or
# never), then vboard's closing line. Its pid goes to --pid-file.
BOARD = r'''
import os, select, sys, time, tty
args = sys.argv[1:]
def opt(name):
    return args[args.index(name) + 1]
first_after = float(opt("--answer-after"))
with open(opt("--pid-file"), "w") as f:
    f.write(str(os.getpid()))
master, slave = os.openpty()
tty.setraw(slave)
print("USART2: " + os.ttyname(slave), flush=True)
replies = {b"RTC C01": b"OK : RTC C01 : 2026/12/21 15:16:00",
           b"RTC C02": b"OK : RTC C02 : 2026/12/21 15:16:00",
           b"echo this line, board": b"echo this line, board"}
got, answered = b"", 0
# A board that answers nothing ends its run soon; any other never outlives the test,
# whatever board_speed does.
ends = time.monotonic() + (0.5 if first_after < 0 else 30)
# Two replies, then the run ends once the next request shows the second one was read (a
# pty's hang-up drops what its reader had not taken yet).
while time.monotonic() < ends:
    ready, _, _ = select.select([master], [], [], 0.1)
    if ready:
        got += os.read(master, 256)
    if answered == 2 and got:
        break
    if got in replies and first_after >= 0:
        if answered == 0:
            time.sleep(first_after)
        os.write(master, replies[got])
        got, answered = b"", answered + 1
print("vboard: stopped at board time 30.000000 s after 0.500 s of host time "
      "(0 board warnings)", flush=True)
'''

# (what, first reply after s, board_speed options, exit status, what stdout or stderr says)
CASES = [
    ("answers at once", 0, ["--slowdown", "5"], 0, '"replies":[2]'),
    ("answers late, no wrapper", 2.6, [], 1,
     'no complete reply to "RTC C01" within 2 s (wall clock; --slowdown'),
    ("answers late under a wrapper 10x slower", 2.6, ["--slowdown", "10"], 0, '"replies":[2]'),
    ("answers later than 1.2 x 2 s", 2.6, ["--slowdown", "1.2"], 1,
     'no complete reply to "RTC C01" within 2.4 s (wall clock); got ""'),
    ("answers nothing before its run ends", -1, ["--slowdown", "5"], 1,
     "no request was answered before vboard stopped at board time 30.000000 s"),
]


def gone(pid, within_s):
    """Whether process `pid` has ended (an orphan's zombie counts: it no longer runs)."""
    deadline = time.monotonic() + within_s
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def main():
    board_speed = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        board = os.path.join(tmp, "board")
        with open(board, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, BOARD))
        os.chmod(board, 0o755)
        for what, after, options, status, says in CASES:
            pid_file = os.path.join(tmp, "pid")
            cmd = [board_speed, board, "--traffic", "--for", "30", "--runs", "1"] + options + [
                "--", "--answer-after", str(after), "--pid-file", pid_file]
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
            text = r.stdout if status == 0 else r.stderr
            if r.returncode != status or says not in text:
                failures.append("%s: exit %d, stdout %r, stderr %r; expected exit %d and %r"
                                % (what, r.returncode, r.stdout, r.stderr, status, says))
            with open(pid_file) as f:
                pid = int(f.read())
            # The stand-in ends by itself within 30 s; board_speed must not leave it that long.
            if not gone(pid, 10):
                failures.append("%s: the board was left running after board_speed ended" % what)
                os.kill(pid, 9)
            print("%s: exit %d as expected" % (what, r.returncode) if r.returncode == status
                  else "%s: exit %d" % (what, r.returncode))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
