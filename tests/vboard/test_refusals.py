#!/usr/bin/env python3
"""vboard refuses option values it cannot use: one line that names the value and gives the
accepted forms, exit status 2, and no board started.
Usage: test_refusals.py VBOARD"""
import subprocess
import sys

SPEED = "the accepted forms are realtime, max, or a factor"
INJECT = "the accepted form is KIND@SECONDS with KIND framing, noise or overrun"
LSE = "the accepted form is a number of board seconds from 0 to 3600"
FOR = "the accepted form is a number of board seconds above 0"

CASES = [
    # (arguments, what the line must say)
    (["--speed", "fast"], "--speed fast: " + SPEED),
    (["--speed", "0"], "--speed 0: " + SPEED),
    (["--speed", "-2"], "--speed -2: " + SPEED),
    (["--speed", "1e3"], "--speed 1e3: " + SPEED),
    (["--speed", "inf"], "--speed inf: " + SPEED),
    (["--speed", "20000"], "--speed 20000: " + SPEED),
    (["--speed", "10xx"], "--speed 10xx: " + SPEED),
    (["--speed", ""], "--speed : " + SPEED),
    (["--inject", "framing"], "--inject framing: " + INJECT),
    (["--inject", "parity@1"], "--inject parity@1: " + INJECT),
    (["--inject", "noise@"], "--inject noise@: " + INJECT),
    (["--inject", "noise@-1"], "--inject noise@-1: " + INJECT),
    (["--inject", "overrun@1s"], "--inject overrun@1s: " + INJECT),
    (["--inject", "framing@1", "--inject", "Framing@2"], "--inject Framing@2: " + INJECT),
    (["--lse-start", "soon"], "--lse-start soon: " + LSE),
    (["--lse-start", "-1"], "--lse-start -1: " + LSE),
    (["--lse-start", "4000"], "--lse-start 4000: " + LSE),
    (["--for", "0"], "--for 0: " + FOR),
    (["--for", "-1"], "--for -1: " + FOR),
    (["--for", "1m"], "--for 1m: " + FOR),
    (["--cpu", "arm"], None),
    (["--bogus"], None),
    (["--lse-start", "2", "--no-crystal"], "--lse-start starts a crystal that --no-crystal leaves out"),
]


def main():
    vboard = sys.argv[1]
    failures = []
    for args, expected in CASES:
        speed = [] if args[0] == "--speed" else ["--speed", "max"]
        length = [] if args[0] == "--for" else ["--for", "1"]
        r = subprocess.run([vboard] + length + speed + args,
                           capture_output=True, text=True, timeout=30)
        lines = r.stderr.splitlines()
        # The command line parser's own refusals: its message and a pointer to --help.
        said = (lines[0].startswith("vboard: " + expected) and len(lines) == 1 if expected
                else args[0] in r.stderr and "--help" in r.stderr)
        if r.returncode != 2 or not said or r.stdout:
            failures.append("%s: exit %d, stdout %r, stderr %r; expected exit 2 and %r"
                            % (" ".join(args), r.returncode, r.stdout, r.stderr, expected))
    if failures:
        sys.exit("\n".join(failures))
    print("%d bad values refused" % len(CASES))


if __name__ == "__main__":
    main()
