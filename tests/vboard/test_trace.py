#!/usr/bin/env python3
"""vboard's --vcd trace as a person uses it: written as the board runs, so that a vboard
killed outright (kill -9) leaves the trace up to its last board second; read by the
README's own sigrok-cli and GTKWave commands, which find the request and its reply on
USART2's lines; and a trace that cannot be written is one line naming the file and the
system's reason, and a non-zero exit.
Usage: test_trace.py VBOARD SOURCE_DIR"""
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vboard_proc import read_announcement  # noqa: E402

REQUEST = b"RTC C01\0"
REPLY_START = b"OK : RTC C01 : 20"


def readme_commands(source_dir, program):
    """The commands of the README's trace section that start with `program`."""
    text = open(os.path.join(source_dir, "README.md")).read()
    section = text.split("## The LED and the trace on the virtual board", 1)[1].split("\n## ", 1)[0]
    found = [line for line in section.splitlines() if line.startswith(program + " ")]
    if not found:
        sys.exit("the README's trace section shows no %s command" % program)
    return found


def ask(pty_path):
    """Sends the request and returns the reply, once it is whole."""
    fd = os.open(pty_path, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(fd, REQUEST)
        reply, deadline = b"", time.monotonic() + 10
        while len(reply) < 34 and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.2)[0]:
                reply += os.read(fd, 64)
        return reply
    finally:
        os.close(fd)


def decoded(command, trace, cwd):
    """What the README's sigrok-cli command decodes from `trace`, as text."""
    args = [trace if a == "trace.vcd" else a for a in shlex.split(command)]
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        sys.exit("%s: exit %d\n%s" % (command, r.returncode, r.stderr))
    text = ""
    for line in r.stdout.splitlines():
        m = re.fullmatch(r"uart-1: (.*)", line)
        if m:
            text += "\0" if m.group(1) == "[00]" else m.group(1)
    return text


def gtkwave_shows(command, trace, cwd, tmp):
    """The signals GTKWave displays with the README's command, under a virtual display."""
    script = os.path.join(tmp, "signals.tcl")
    with open(script, "w") as f:
        f.write('puts "displayed: [gtkwave::getDisplayedSignals]"\ngtkwave::/File/Quit\n')
    args = [trace if a == "trace.vcd" else a for a in shlex.split(command)]
    args = ["xvfb-run", "-a", args[0], "-S", script] + args[1:]
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    m = re.search(r"^displayed: (.*)$", r.stdout, re.M)
    if r.returncode != 0 or not m:
        sys.exit("%s: exit %d, no signal list\n%s%s" % (" ".join(args), r.returncode, r.stdout,
                                                         r.stderr))
    return m.group(1).split()


def killed_trace(vboard, source_dir, tmp, failures):
    trace, link = os.path.join(tmp, "trace.vcd"), os.path.join(tmp, "usart2")
    proc = subprocess.Popen([vboard, "--vcd", trace, "--vcd-timescale", "1us", "--pty-link", link],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        read_announcement(proc)
        reply = ask(link)
        if not reply.startswith(REPLY_START):
            failures.append("the board answered %r to %r" % (reply, REQUEST))
        # More than a board second later, what came before is in the file; then vboard
        # gets no chance to write anything more.
        time.sleep(1.5)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    head = open(trace).read(400)
    for want in ("$timescale 1 us $end", "PA5_LED", "PA2_USART2_TX", "PA3_USART2_RX"):
        if want not in head:
            failures.append("the trace's header has no %r:\n%s" % (want, head))
    sigrok = readme_commands(source_dir, "sigrok-cli")
    sent = "".join(decoded(c, trace, source_dir) for c in sigrok if "PA3_USART2_RX" in c)
    answered = "".join(decoded(c, trace, source_dir) for c in sigrok if "PA2_USART2_TX" in c)
    if REQUEST.decode() not in sent:
        failures.append("after kill -9, sigrok found %r on PA3, not the request %r"
                        % (sent, REQUEST))
    if reply.decode(errors="replace") not in answered or not reply:
        failures.append("after kill -9, sigrok found %r on PA2, not the reply %r"
                        % (answered, reply))
    for command in readme_commands(source_dir, "gtkwave"):
        shown = gtkwave_shows(command, trace, source_dir, tmp)
        if shown != ["board.PA5_LED", "board.PA2_USART2_TX", "board.PA3_USART2_RX"]:
            failures.append("%s shows %r" % (command, shown))


def unwritable(vboard, tmp, failures):
    cases = [
        # (path, the system's reason)
        ("/dev/full", "No space left on device"),
        (os.path.join(tmp, "no", "such", "dir", "t.vcd"), "No such file or directory"),
        (tmp, "Is a directory"),
    ]
    for path, reason in cases:
        r = subprocess.run([vboard, "--vcd", path, "--for", "5", "--speed", "max"],
                           capture_output=True, text=True, timeout=60)
        lines = r.stderr.splitlines()
        want = "vboard: cannot write %s: %s" % (path, reason)
        if r.returncode == 0 or lines != [want]:
            failures.append("--vcd %s: exit %d, stderr %r; expected a non-zero exit and %r"
                            % (path, r.returncode, r.stderr, want))


def main():
    vboard, source_dir = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        killed_trace(vboard, source_dir, tmp, failures)
        unwritable(vboard, tmp, failures)
    if failures:
        sys.exit("\n".join(failures))
    print("trace read after kill -9 by the README's commands; unwritable traces refused")


if __name__ == "__main__":
    main()
