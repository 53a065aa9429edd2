#!/usr/bin/env python3
"""vboard refuses option values it cannot use: one line that names the value and gives the
accepted forms, exit status 2, and no board started. An empty value is a value, refused like
the rest, never taken as "not given". --pty-link takes no path that is not its own to take.
Usage: test_refusals.py VBOARD"""
import os
import subprocess
import sys
import tempfile

SPEED = "the accepted forms are realtime, max, or a factor"
INJECT = "the accepted form is KIND@SECONDS with KIND framing, noise or overrun"
LSE = "the accepted form is a number of board seconds from 0 to 3600"
FOR = "the accepted form is a number of board seconds above 0"
LAG = "the accepted form is a number of milliseconds above 0"
PATH = "the accepted form is a path"
PORT = "is not a port: the accepted form is a whole number from 0 to 65535"
HELP = "(vboard --help lists the options)"

CASES = [
    # (arguments, what the line must say)
    (["--speed", "fast"], "--speed fast: " + SPEED),
    (["--speed", "0"], "--speed 0: " + SPEED),
    (["--speed", "-2"], "--speed -2: " + SPEED),
    (["--speed", "1e3"], "--speed 1e3: " + SPEED),
    (["--speed", "inf"], "--speed inf: " + SPEED),
    (["--speed", "20000"], "--speed 20000: " + SPEED),
    (["--speed", "10xx"], "--speed 10xx: " + SPEED),
    (["--speed", ""], "--speed '': " + SPEED),
    (["--speed", " 5"], "--speed ' 5': " + SPEED),
    (["--inject", "framing"], "--inject framing: " + INJECT),
    (["--inject", "parity@1"], "--inject parity@1: " + INJECT),
    (["--inject", "noise@"], "--inject noise@: " + INJECT),
    (["--inject", "noise@-1"], "--inject noise@-1: " + INJECT),
    (["--inject", "overrun@1s"], "--inject overrun@1s: " + INJECT),
    (["--inject", "framing@0.5", "--inject", "Framing@2"], "--inject Framing@2: " + INJECT),
    (["--lse-start", "soon"], "--lse-start soon: " + LSE),
    (["--lse-start", "-1"], "--lse-start -1: " + LSE),
    (["--lse-start", "4000"], "--lse-start 4000: " + LSE),
    (["--for", "0"], "--for 0: " + FOR),
    (["--for", "-1"], "--for -1: " + FOR),
    (["--for", "1m"], "--for 1m: " + FOR),
    (["--for", ""], "--for '': " + FOR),
    (["--for", " 5"], "--for ' 5': " + FOR),
    (["--for", "+5"], "--for +5: " + FOR),
    (["--lse-start", ""], "--lse-start '': " + LSE),
    (["--lag-report", ""], "--lag-report '': " + LAG),
    (["--lag-report", "0"], "--lag-report 0: " + LAG),
    (["--inject", ""], "--inject '': " + INJECT),
    (["--vcd", ""], "--vcd '': " + PATH),
    (["--pty-link", ""], "--pty-link '': " + PATH),
    (["--cpu", "emu", "--gdb", "0x10"], "--gdb: 0x10 " + PORT),
    (["--cpu", "emu", "--gdb", "+5"], "--gdb: +5 " + PORT),
    (["--cpu", "emu", "--gdb", " 5"], "--gdb: ' 5' " + PORT),
    (["--cpu", "emu", "--gdb", "-0"], "--gdb: -0 " + PORT),
    (["--cpu", "emu", "--gdb", "05"], "--gdb: 05 " + PORT),
    (["--cpu", "emu", "--gdb", "65536"], "--gdb: 65536 " + PORT),
    (["--cpu", "emu", "--gdb", ""], "--gdb: '' " + PORT),
    (["--tcp", "0x10"], "--tcp: 0x10 " + PORT),
    (["--tcp", "+5"], "--tcp: +5 " + PORT),
    (["--tcp", "0", "--pty-link", "line"],
     "--pty-link names a pseudo-terminal, which --tcp replaces: give one of them"),
    (["--web", "0x10"], "--web: 0x10 " + PORT),
    (["--web", "010"], "--web: 010 " + PORT),
    (["--web", " 5"], "--web: ' 5' " + PORT),
    (["--web", "65536"], "--web: 65536 " + PORT),
    (["--vcd-timescale", "1us"], "--vcd-timescale is the unit of a trace: add --vcd FILE"),
    (["--vcd", "t.vcd", "--vcd-timescale", "2us"],
     "--vcd-timescale 2us: the accepted forms are 1ns, 10ns, 100ns, 1us, 10us, 100us or 1ms"),
    (["--vcd", "t.vcd", "--vcd-timescale", "1 us"], "--vcd-timescale '1 us': the accepted forms"),
    # The option parser's own refusals, one line like the rest.
    (["--cpu", "arm"], "--cpu: arm not in {native,emu} " + HELP),
    (["--bogus"], "The following argument was not expected: --bogus " + HELP),
    (["--speed", "max", "--speed", "2"], "--speed: given more than once; the accepted form is once"),
    (["--no-crystal=0"], "--no-crystal takes no value; the accepted form is the flag alone"),
    (["--vcd"], "--vcd: 1 required FILE missing " + HELP),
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
        said = len(lines) == 1 and lines[0].startswith("vboard: " + expected)
        if r.returncode != 2 or not said or r.stdout:
            failures.append("%r: exit %d, stdout %r, stderr %r; expected exit 2 and %r"
                            % (args, r.returncode, r.stdout, r.stderr, expected))
    failures += pty_link_cases(vboard)
    if failures:
        sys.exit("\n".join(failures))
    print("%d bad values refused, --pty-link's paths judged" % len(CASES))


def pty_link_cases(vboard):
    """A path that exists is the user's unless it is a link vboard left behind: one to a
    pty that is gone. The user's file, a link to it, and a link to a pty still open stay
    as they were."""
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        mine = os.path.join(tmp, "notes.txt")
        open(mine, "w").write("mine\n")
        other_pty = os.ttyname(os.openpty()[1])
        cases = [
            # (what is at the path: a file's content or a link's target, refused?)
            ("file", "notes", True),
            ("link", mine, True),
            ("link", "/etc/passwd", True),
            ("link", other_pty, True),
            ("link", "/dev/pts/999999", False),
        ]
        for kind, what, refused in cases:
            at = os.path.join(tmp, "usart2")
            if kind == "file":
                open(at, "w").write(what)
            else:
                os.symlink(what, at)
            r = subprocess.run([vboard, "--for", "0.5", "--speed", "max", "--pty-link", at],
                               capture_output=True, text=True, timeout=30)
            case = "--pty-link onto a %s %r" % (kind, what)
            if refused:
                lines = r.stderr.splitlines()
                kept = os.path.lexists(at) and (open(at).read() == what if kind == "file"
                                                else os.readlink(at) == what)
                if (r.returncode != 2 or len(lines) != 1 or
                        not lines[0].startswith("vboard: --pty-link %s exists" % at) or not kept):
                    failures.append("%s: exit %d, stderr %r, left in place: %s; expected exit 2, "
                                    "one line, the path kept" % (case, r.returncode, r.stderr, kept))
            elif r.returncode != 0 or os.path.lexists(at):
                failures.append("%s: exit %d, stderr %r, link still there: %s; expected it "
                                "replaced and removed at exit"
                                % (case, r.returncode, r.stderr, os.path.lexists(at)))
            if os.path.lexists(at):
                os.unlink(at)
        if open(mine).read() != "mine\n":
            failures.append("the file a link pointed to was changed")
    return failures


if __name__ == "__main__":
    main()
