#!/usr/bin/env python3
"""`make debug` as a person runs it: on a terminal of its own (a pseudo-terminal whose
controlling process is make), typing at gdb's prompt, Ctrl-C as the terminal's own
interrupt character, so that the kernel signals the terminal's foreground process group.

    make_debug.py CASE SOURCE_DIR VBOARD

CASE is ctrl_c (continue and Ctrl-C, twice: the core halts, the board lives on, quitting
gdb ends make with status 0 and the board with it) or two_sessions (two `make debug` at
once: each its own USART2 link and log, a Ctrl-C in one leaves the other running).
VBOARD is the board program make debug is to start (DEBUG_VBOARD), so that the test needs
no other build.
"""

import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time

TIMEOUT = 120  # the first prompt comes after make has looked at the chip build


class Fail(Exception):
    pass


class Terminal:
    """`make debug` on a pseudo-terminal it controls."""

    def __init__(self, src, vboard, name):
        self.name = name
        master, slave = os.openpty()
        env = dict(os.environ, TERM="dumb")
        # A make that runs the tests passes its job server down; this make is a new one.
        for k in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
            env.pop(k, None)

        def controlling_tty():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            ["make", "-s", "-C", src, "debug", "DEBUG_VBOARD=" + vboard,
             "GDB_ARGS=-ex 'set pagination off' -ex 'set confirm off'"],
            stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
            preexec_fn=controlling_tty)
        os.close(slave)
        self.master = master
        self.text = ""
        self.at = 0

    def read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: every holder of the terminal has gone
            chunk = b""
        if not chunk:
            return None
        self.text += chunk.decode(errors="replace")
        return True

    def expect(self, pattern, timeout=30):
        """Waits for `pattern` after what the last expect took; returns the match."""
        end = time.time() + timeout
        rx = re.compile(pattern, re.M)
        while True:
            m = rx.search(self.text, self.at)
            if m:
                self.at = m.end()
                return m
            left = end - time.time()
            if left <= 0 or self.read(left) is None:
                raise Fail("%s: expected /%s/; the terminal shows:\n%s"
                           % (self.name, pattern, self.text))

    def type(self, text):
        os.write(self.master, text.encode())

    def ctrl_c(self):
        # The terminal's VINTR character: the line discipline turns it into SIGINT.
        os.write(self.master, bytes([termios.tcgetattr(self.master)[6][termios.VINTR][0]]))

    def prompt(self):
        self.expect(r"^\(gdb\) ")

    def command(self, line, timeout=30):
        self.type(line + "\n")
        self.expect(re.escape(line))
        out_from = self.at
        self.expect(r"^\(gdb\) ", timeout)
        return self.text[out_from:self.at]

    def interrupt_running_core(self):
        self.type("continue\n")
        self.expect(r"Continuing\.")
        time.sleep(1.0)
        self.ctrl_c()
        self.expect(r"received signal SIGINT")
        self.prompt()
        # The board is still there and its core answers.
        out = self.command("monitor time")
        if not re.search(r"board time \d+\.\d+ s", out):
            raise Fail("%s: monitor time after Ctrl-C said %r" % (self.name, out))
        return float(re.search(r"board time (\d+\.\d+) s", out).group(1))

    def quit(self):
        self.type("quit\n")
        end = time.time() + 30
        while self.proc.poll() is None and time.time() < end:
            self.read(0.2)
        while self.read(0.1):
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            raise Fail("%s: make debug did not end after quit:\n%s" % (self.name, self.text))
        for bad in ("Remote connection closed", "make: ***", "Terminated"):
            if bad in self.text:
                raise Fail("%s: %r on the terminal:\n%s" % (self.name, bad, self.text))
        if self.proc.returncode != 0:
            raise Fail("%s: make debug ended with status %d:\n%s"
                       % (self.name, self.proc.returncode, self.text))

    def names(self):
        m = re.search(r"its output in (\S+); USART2 at (\S+) once", self.text)
        if not m:
            raise Fail("%s: no log and link announced:\n%s" % (self.name, self.text))
        return m.group(1), m.group(2)

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        os.close(self.master)


def board_gone(src, log):
    """The board holds its session's lock while it lives; a free lock means it has ended."""
    lock = re.sub(r"debug-vboard(-\d+)?\.log$", r"debug\1.lock", log)
    path = os.path.join(src, lock)
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
    return True


def case_ctrl_c(src, vboard):
    t = Terminal(src, vboard, "make debug")
    try:
        t.expect(r"Reset_Handler", TIMEOUT)
        t.prompt()
        first = t.interrupt_running_core()
        second = t.interrupt_running_core()
        if not second > first:
            raise Fail("board time did not go on between two halts: %s then %s" % (first, second))
        log, _ = t.names()
        t.quit()
        end = time.time() + 10
        while not board_gone(src, log):
            if time.time() > end:
                raise Fail("the board outlived make debug")
            time.sleep(0.1)
    finally:
        t.close()


def case_two_sessions(src, vboard):
    a = Terminal(src, vboard, "first make debug")
    b = None
    try:
        a.expect(r"Reset_Handler", TIMEOUT)
        a.prompt()
        b = Terminal(src, vboard, "second make debug")
        b.expect(r"Reset_Handler", TIMEOUT)
        b.prompt()
        (log_a, link_a), (log_b, link_b) = a.names(), b.names()
        if log_a == log_b or link_a == link_b:
            raise Fail("both sessions use %s and %s" % (log_a, link_a))
        pts_a = os.readlink(os.path.join(src, link_a))
        pts_b = os.readlink(os.path.join(src, link_b))
        if pts_a == pts_b:
            raise Fail("both links lead to %s" % pts_a)
        for log in (log_a, log_b):
            with open(os.path.join(src, log)) as f:
                ports = re.findall(r"listening on 127\.0\.0\.1:(\d+)", f.read())
            if len(ports) != 1:
                raise Fail("%s holds the output of %d boards" % (log, len(ports)))
        # b runs while a is halted by Ctrl-C, and goes on after a has quit.
        b.type("continue\n")
        b.expect(r"Continuing\.")
        a.interrupt_running_core()
        a.quit()
        time.sleep(0.5)
        b.ctrl_c()
        b.expect(r"received signal SIGINT")
        b.prompt()
        if os.readlink(os.path.join(src, link_b)) != pts_b:
            raise Fail("the second session's link changed")
        b.quit()
    finally:
        a.close()
        if b:
            b.close()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    case, src, vboard = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    try:
        {"ctrl_c": case_ctrl_c, "two_sessions": case_two_sessions}[case](src, vboard)
    except Fail as e:
        print("FAIL %s: %s" % (case, e))
        return 1
    print("ok %s" % case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
