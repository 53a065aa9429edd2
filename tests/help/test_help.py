#!/usr/bin/env python3
"""Every program's help: --help prints the whole of it on stdout with exit 0 (no sentence
cut off), and a program started without what it needs says how to use it, exit 2.
Usage: test_help.py SOURCE_DIR VBOARD RTCCTL BOARD_SPEED"""
import os
import subprocess
import sys


def main():
    src, vboard, rtcctl, board_speed = sys.argv[1:5]
    py = sys.executable

    def script(path):
        return os.path.join(src, path)

    cases = [
        # (command, exit status, the stream that must say it, what it must say)
        ([vboard, "--help"], 0, "out", "--vcd-timescale UNIT"),
        ([rtcctl, "--help"], 0, "out", "130  interrupted by Ctrl-C"),
        ([rtcctl, "--version"], 0, "out", "rtcctl "),
        ([board_speed, "--help"], 0, "out", "--traffic"),
        ([board_speed], 2, "err", "board_speed: vboard is required"),
        ([script("scripts/coverage.sh"), "--help"], 0, "out", "usage: scripts/coverage.sh [DIR] [JOBS]"),
        ([script("scripts/coverage.sh"), "--jobs"], 2, "err", "usage: scripts/coverage.sh"),
        ([script("tests/fuzz/run_all.sh"), "--help"], 0, "out", "usage: run_all.sh BUILD_DIR/tests/fuzz"),
        ([script("tests/fuzz/run_all.sh")], 2, "err", "usage: run_all.sh"),
        ([script("scripts/debug.sh")], 2, "err", "usage: scripts/debug.sh VBOARD ELF"),
        # The first paragraph of each docstring, to its last words.
        ([py, script("scripts/lint.py"), "--help"], 0, "out", "HW_TARGET side of app/ and platform/."),
        ([py, script("tests/wire/wire_suite.py"), "--help"], 0, "out", "the host's clock."),
        ([py, script("tests/wire/wire_suite.py"), "--help"], 0, "out", "start-up state"),
    ]
    failures = []
    for argv, status, stream, says in cases:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60, cwd=src)
        text = r.stdout if stream == "out" else r.stderr
        # Help is read as a whole: argparse wraps lines, so compare with blanks folded.
        if r.returncode != status or " ".join(says.split()) not in " ".join(text.split()):
            failures.append("%s: exit %d, stdout %r, stderr %r; expected exit %d and %r on std%s"
                            % (" ".join(argv), r.returncode, r.stdout[-300:], r.stderr[-300:],
                               status, says, stream))
    if failures:
        sys.exit("\n".join(failures))
    print("%d help and usage texts as expected" % len(cases))


if __name__ == "__main__":
    main()
