#!/usr/bin/env python3
"""vboard's console: USART2 on vboard's own terminal (a pseudo-terminal here, as a person's
terminal would be), beside the pty.

    test_console.py VBOARD

Typed keys build a line (backspace and arrow keys edited out); Enter sends it with the
firmware's 0 byte as one request, and the reply shows on a line of its own. A serial
program on the pty is answered at the same time. Ctrl-] ends vboard with status 0 and the
terminal as it was. The console is the default on a terminal, --no-console leaves it out,
and --console without a terminal is refused.
"""

import os
import re
import select
import subprocess
import sys
import termios
import time

import serial  # python3-serial

TIMEOUT = 30
# The start of a line: a new one, or the indicator's line cleared for other output.
BOL = r"(?:^|\x1b\[K)"


class Fail(Exception):
    pass


class Run:
    """vboard with stdin and stdout on a pseudo-terminal."""

    def __init__(self, vboard, *args):
        self.master, self.slave = os.openpty()
        # Before vboard starts: once it runs, it may have set the terminal up already.
        self.settings = termios.tcgetattr(self.slave)
        self.proc = subprocess.Popen([vboard, *args], stdin=self.slave, stdout=self.slave,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.text = ""
        self.at = 0

    def read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                self.text += os.read(self.master, 65536).decode(errors="replace")
            except OSError:
                pass

    def expect(self, pattern, timeout=TIMEOUT):
        rx = re.compile(pattern, re.M)
        end = time.time() + timeout
        while True:
            m = rx.search(self.text, self.at)
            if m:
                self.at = m.end()
                return m
            if time.time() > end:
                raise Fail("expected /%s/; the terminal shows:\n%r" % (pattern, self.text))
            self.read(0.2)

    def type(self, keys, pause=0.0):
        for k in ([keys] if pause == 0 else keys):
            os.write(self.master, k.encode() if isinstance(k, str) else k)
            if pause:
                time.sleep(pause)

    def wait(self, timeout=TIMEOUT):
        end = time.time() + timeout
        while self.proc.poll() is None and time.time() < end:
            self.read(0.2)
        self.read(0.2)
        if self.proc.poll() is None:
            self.proc.kill()
            raise Fail("vboard did not end:\n%r" % self.text)
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


def console_and_pty(vboard):
    r = Run(vboard, "--console")
    try:
        before = r.settings
        r.expect(BOL + r"console: USART2 here too")
        pty = r.expect(BOL + r"USART2: (/dev/pts/\d+)").group(1)
        # Keys one by one, slower than the 50 ms that ends a request: still one request.
        # A wrong key rubbed out, an arrow key's sequence ignored.
        r.type(["R", "T", "C", " ", "C", "0", "9", "\x7f", "\x1b[D", "2"], pause=0.08)
        r.expect(r"> RTC C02$")
        r.type("\r")
        r.expect(BOL + r"> RTC C02\r?\n")
        r.expect(BOL + r"< OK : RTC C02 : 2000/01/01 00:00:\d\d\r?\n")
        r.type("hello\r")
        r.expect(BOL + r"< hello\\0\r?\n")
        # The pty answers beside the console.
        with serial.Serial(pty, 115200, timeout=5) as port:
            port.reset_input_buffer()
            port.write(b"RTC C01\0")
            reply = port.read(34)
        if not re.fullmatch(rb"OK : RTC C01 : 2000/01/01 00:00:\d\d", reply):
            raise Fail("the pty got %r" % reply)
        r.expect(BOL + r"< OK : RTC C01 : 2000/01/01 00:00:\d\d\r?\n")
        r.type("\x1d")
        if r.wait() != 0:
            raise Fail("Ctrl-] ended vboard with status %d:\n%r" % (r.proc.returncode, r.text))
        r.expect(r"stopped at board time")
        after = termios.tcgetattr(r.slave)
        if after[3] != before[3] or after[6] != before[6]:
            raise Fail("the terminal was left changed: lflag %#x, was %#x"
                       % (after[3], before[3]))
    finally:
        r.close()


def default_on_a_terminal(vboard):
    r = Run(vboard)
    try:
        r.expect(BOL + r"console: USART2 here too")
        r.expect(BOL + r"USART2: /dev/pts/\d+")
        r.type("RTC C02\r")
        r.expect(BOL + r"< OK : RTC C02 : ")
        r.type("\x04")  # Ctrl-D on an empty line
        if r.wait() != 0:
            raise Fail("Ctrl-D ended vboard with status %d" % r.proc.returncode)
    finally:
        r.close()


def no_console(vboard):
    r = Run(vboard, "--no-console", "--for", "3")
    try:
        r.expect(BOL + r"USART2: /dev/pts/\d+")
        r.type("RTC C02\r")
        r.wait()
        if "console:" in r.text or "< " in r.text:
            raise Fail("--no-console still had a console:\n%r" % r.text)
    finally:
        r.close()


def refused_without_a_terminal(vboard):
    p = subprocess.run([vboard, "--console", "--for", "1"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=TIMEOUT)
    if p.returncode != 2 or "--console needs a terminal" not in p.stderr:
        raise Fail("--console without a terminal: status %d, %r" % (p.returncode, p.stderr))


def main():
    vboard = sys.argv[1]
    for case in (console_and_pty, default_on_a_terminal, no_console, refused_without_a_terminal):
        try:
            case(vboard)
        except Fail as e:
            print("FAIL %s: %s" % (case.__name__, e))
            return 1
        print("ok %s" % case.__name__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
