#!/usr/bin/env python3
"""The gdb server under a real debugger and under a raw client.

    gdb_tests.py CASE ELF BOARD [BOARD ARGS...]

BOARD is the program that runs the chip image with the gdb server; it is started with
`--gdb 0` (plus --gdb-wait where a case wants the core held) and must print the port as
"listening on 127.0.0.1:PORT". gdb-multiarch runs in batch mode against it.
"""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_timing import HostProbe  # noqa: E402

GDB = "gdb-multiarch"
TIMEOUT = 30
RESUMING = "-- resuming --"


# The main loop's frame in a backtrace, called or inlined.
MAIN_FRAME = r"^#\d+ +(?:0x[0-9a-f]+ in )?main \(\) at .*main\.cpp:\d+"


class Fail(Exception):
    pass


class Skip(Exception):
    """The host cannot show what the case looks at: said as such, never passed."""


class Board:
    def __init__(self, cmd, wait, extra=()):
        args = cmd + ["--gdb", "0"] + (["--gdb-wait"] if wait else []) + list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     bufsize=0)
        self.output = ""
        self.port = None
        end = time.time() + 20
        fd = self.proc.stdout.fileno()
        while self.port is None:
            if time.time() > end or self.proc.poll() is not None:
                raise Fail("board did not announce its port:\n" + self.read_rest())
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                self.output += os.read(fd, 65536).decode(errors="replace")
                m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.output)
                if m:
                    self.port = int(m.group(1))
        # Keep reading, so that a board that prints much never blocks on a full pipe.
        self.reader = threading.Thread(target=self.drain, args=(fd,), daemon=True)
        self.reader.start()

    def drain(self, fd):
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk.decode(errors="replace")

    def wait_until_listening(self):
        """Waits for the board's announcement that the firmware listens on USART2."""
        end = time.time() + 20
        while "USART2:" not in self.output:
            if time.time() > end:
                raise Fail("the firmware never listened:\n" + self.output)
            time.sleep(0.1)

    def running(self):
        return self.proc.poll() is None

    def read_rest(self):
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if getattr(self, "reader", None):
            self.reader.join(timeout=5)
        else:
            self.output += self.proc.stdout.read().decode(errors="replace")
        return self.output

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.read_rest()


def gdb(elf, port, commands, timeout=TIMEOUT, ctrl_c_after=None):
    """gdb's output for `commands`. With `ctrl_c_after`, gdb gets SIGINT that many seconds
    after it has come to the first `continue` (the target runs), as from Ctrl-C on its
    terminal: it sends the target the 0x03 interrupt. Counted from gdb's own word, not from
    its start: a busy host can take seconds to start gdb, and a SIGINT before the target
    runs only quits gdb's start-up."""
    args = [GDB, "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off",
            elf, "-ex", "target remote 127.0.0.1:%d" % port]
    if ctrl_c_after is not None:
        # gdb says nothing of its own as it resumes in batch mode: a word of ours instead.
        at = commands.index("continue")
        commands = commands[:at] + ["echo " + RESUMING + "\\n"] + commands[at:]
    for c in commands:
        args += ["-ex", c]
    if ctrl_c_after is None:
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = p.stdout
    else:
        # On a pipe gdb holds its output back until it ends; on a terminal it writes each
        # line as it goes. A dumb one, so that no colour codes
        # come between the words.
        master, slave = os.openpty()
        p = subprocess.Popen(args, stdout=slave,
                             stderr=slave, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, TERM="dumb"))
        os.close(slave)
        out = os.fdopen(master, "rb", buffering=0)
    chunks = []

    def drain():
        while True:
            try:
                chunk = out.read(65536)
            except OSError:  # the terminal's far end closed with gdb
                return
            if not chunk:
                return
            chunks.append(chunk)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    end = time.time() + timeout
    if ctrl_c_after is not None:
        while RESUMING.encode() not in b"".join(chunks):
            if time.time() > end or p.poll() is not None:
                break
            time.sleep(0.02)
        else:
            time.sleep(ctrl_c_after)
            p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout=max(0.1, end - time.time()))
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        reader.join(timeout=5)
        raise Fail("gdb did not finish:\n" + b"".join(chunks).decode(errors="replace"))
    reader.join(timeout=5)
    out.close()
    return b"".join(chunks).decode(errors="replace").replace("\r\n", "\n")


def expect_in_order(text, patterns):
    at = 0
    for p in patterns:
        m = re.compile(p, re.M).search(text, at)
        if not m:
            raise Fail("expected /%s/ after offset %d in:\n%s" % (p, at, text))
        at = m.end()


def value(text, name):
    """The value gdb printed for `p NAME` as '$N = value' on a line tagged with NAME."""
    m = re.search(r"^%s=(\S+)" % re.escape(name), text, re.M)
    if not m:
        raise Fail("no %s in:\n%s" % (name, text))
    return m.group(1)


# ---- A raw client: the protocol's framing by hand ----

def checksum(payload):
    return "%02x" % (sum(payload.encode("latin-1")) & 0xFF)


def packet(payload):
    return ("$%s#%s" % (payload, checksum(payload))).encode("latin-1")


class Raw:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, pred, timeout=5):
        end = time.time() + timeout
        while not pred(self.buf):
            left = end - time.time()
            if left <= 0:
                raise Fail("no reply; have %r" % self.buf)
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Fail("connection closed; have %r" % self.buf)
            self.buf += chunk

    def take(self, n):
        self.read_until(lambda b: len(b) >= n)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def reply(self, timeout=5):
        """One whole packet's payload (the acks before it are checked by the caller)."""
        self.read_until(lambda b: re.search(rb"\$[^#]*#..", b) is not None, timeout)
        m = re.search(rb"\$([^#]*)#(..)", self.buf)
        head = self.buf[:m.start()]
        self.buf = self.buf[m.end():]
        payload = m.group(1).decode("latin-1")
        if m.group(2).decode() != checksum(payload):
            raise Fail("bad checksum from the server: %r" % m.group(0))
        return head, payload

    def command(self, payload):
        self.send(packet(payload))
        head, reply = self.reply()
        if head != b"+":
            raise Fail("expected '+' before the reply to %s, got %r" % (payload, head))
        return reply

    def close(self):
        self.sock.close()


def board_time(raw):
    text = bytes.fromhex(raw.command("qRcmd," + b"time".hex())).decode()
    m = re.search(r"board time (\d+\.\d+) s", text)
    if not m:
        raise Fail("monitor time said %r" % text)
    return float(m.group(1))


def symbol(elf, name):
    out = subprocess.run(["arm-none-eabi-nm", elf], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    m = re.search(r"^([0-9a-f]+) \w %s$" % re.escape(name), out, re.M)
    if not m:
        raise Fail("no symbol %s" % name)
    return int(m.group(1), 16)


# ---- Cases ----

def case_wakeup_backtrace(elf, cmd):
    """A breakpoint in the wake-up callback; the backtrace unwinds through the exception
    frame the core stacked into the main loop."""
    b = Board(cmd, wait=True)
    try:
        out = gdb(elf, b.port, ["break HAL_RTCEx_WakeUpTimerEventCallback", "continue", "bt",
                                "p/x $lr", "detach"])
        expect_in_order(out, [r"Breakpoint 1(?:\.\d+)?, HAL_RTCEx_WakeUpTimerEventCallback",
                              r"^#0 +HAL_RTCEx_WakeUpTimerEventCallback",
                              r"HAL_RTCEx_WakeUpTimerIRQHandler",
                              r"<signal handler called>",
                              MAIN_FRAME])
    finally:
        b.stop()


def case_watch_counter(elf, cmd):
    """A write watchpoint on the second counter fires with the old and the new value, once
    a wake-up, and the debugger goes on to the next one."""
    b = Board(cmd, wait=True)
    try:
        out = gdb(elf, b.port, ["watch GLB_uint32_vCountRTC", "continue", "bt", "continue",
                                "p GLB_uint32_vCountRTC", "detach"])
        # The stop comes a few instructions after the store, as on the chip: here, back
        # in the interrupt handler that called the callback.
        expect_in_order(out, [r"Hardware watchpoint 1: GLB_uint32_vCountRTC",
                              r"Old value = 0\s+New value = 1",
                              r"HAL_RTCEx_WakeUpTimer(?:Event|IRQ)",
                              r"<signal handler called>",
                              r"Old value = 1\s+New value = 2",
                              r"\$1 = 2"])
    finally:
        b.stop()


def case_peripheral_read(elf, cmd):
    """Peripheral registers read through the board's models: USART2's divider as the
    firmware programmed it for 115200 baud at 45 MHz, and RCC's clock switch status."""
    b = Board(cmd, wait=True)
    try:
        out = gdb(elf, b.port, ["break HAL_RTCEx_WakeUpTimerEventCallback", "continue",
                                "x/wx 0x40004408", "p/x (*(unsigned*)0x40023808 >> 2) & 3",
                                "p/x *(unsigned*)0x40023800 & 0x03000000",
                                "x/wx 0x40004400", "detach"])
        expect_in_order(out, [r"0x40004408:\s+0x00000187",  # 24 7/16: 45 MHz / 16 / 115200
                              r"\$1 = 0x2",                 # SWS: the PLL
                              r"\$2 = 0x3000000",           # PLLON, PLLRDY
                              r"0x40004400:\s+0x000000c0"])  # SR: TXE, TC
    finally:
        b.stop()


def case_step(elf, cmd):
    """stepi runs one instruction (the pc moves by its size), next a source line."""
    b = Board(cmd, wait=True)
    try:
        out = gdb(elf, b.port, ["break main", "continue", "x/2i $pc", "stepi",
                                "echo PC=\n", "p/x $pc", "next", "next", "info line *$pc",
                                "detach"])
        m = re.search(r"=> 0x([0-9a-f]+) <main(?:\(\))?(?:\+\d+)?>:[^\n]*\n\s+0x([0-9a-f]+)", out)
        if not m:
            raise Fail("no disassembly at main:\n" + out)
        following = int(m.group(2), 16)
        pc = re.search(r"PC=\s*\$\d+ = 0x([0-9a-f]+)", out)
        if not pc or int(pc.group(1), 16) != following:
            raise Fail("stepi did not stop at 0x%x:\n%s" % (following, out))
        expect_in_order(out, [r"Breakpoint 1, main \(\)", r"Line \d+ of "])
    finally:
        b.stop()


def case_interrupt(elf, cmd):
    """Ctrl-C (0x03) halts a running, idle board; the debugger sees where."""
    b = Board(cmd, wait=False)
    try:
        out = gdb(elf, b.port, ["continue", "bt", "p GLB_uint32_vCountRTC > 0", "detach"],
                  ctrl_c_after=1.5)
        expect_in_order(out, [r"received signal SIGINT", MAIN_FRAME, r"\$1 = true"])
    finally:
        b.stop()


def case_monitor_reset(elf, cmd):
    """monitor reset: the chip's system reset, the core held at the reset vector with RAM
    as it was (the counter still 1 until the start-up code clears it), the clock tree back
    on the HSI, the backup domain (the LSE, the RTC on it) kept; the firmware then starts
    over."""
    b = Board(cmd, wait=True)
    try:
        # Once a wake-up: the breakpoint at the callback's first place only.
        out = gdb(elf, b.port, ["break HAL_RTCEx_WakeUpTimerEventCallback", "disable 1.2",
                                "continue", "continue", "p GLB_uint32_vCountRTC", "monitor reset",
                                "maintenance flush register-cache", "p $pc == &Reset_Handler",
                                "p GLB_uint32_vCountRTC", "p/x *(unsigned*)0x40023808",
                                "p/x *(unsigned*)0x40023870", "continue",
                                "p GLB_uint32_vCountRTC", "detach"])
        expect_in_order(out, [r"\$1 = 1", r"system reset at board time", r"\$2 = true",
                              r"\$3 = 1",        # RAM kept through the reset
                              r"\$4 = 0x0$",      # RCC_CFGR: the HSI, no dividers
                              r"\$5 = 0x8103$",   # RCC_BDCR: LSE on and ready, RTC on it
                              r"Breakpoint 1(?:\.\d+)?, HAL_RTCEx_WakeUpTimerEventCallback",
                              r"\$6 = 0"])
    finally:
        b.stop()


def case_reset_command(elf, cmd):
    """make debug's `reset` (scripts/vboard.gdb): after the system reset gdb shows the core
    at the reset vector, without a stale register from before."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "vboard.gdb")
    b = Board(cmd, wait=True)
    try:
        out = gdb(elf, b.port, ["source " + script, "break HAL_RTCEx_WakeUpTimerEventCallback",
                                "continue", "p $pc == &Reset_Handler", "reset",
                                "p $pc == &Reset_Handler", "p/x $sp", "detach"])
        expect_in_order(out, [r"Breakpoint 1(?:\.\d+)?, HAL_RTCEx_WakeUpTimerEventCallback",
                              r"\$1 = false", r"system reset at board time", r"Reset_Handler",
                              r"\$2 = true", r"\$3 = 0x20020000"])
    finally:
        b.stop()


def request(port, text, quiet_s=0.3, limit_s=5.0):
    """What the board answers to `text`: everything until the line has been quiet a while."""
    fd = port.fileno()
    os.write(fd, text)
    reply, last = b"", None
    end = time.time() + limit_s
    while time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.02)
        if ready:
            reply += os.read(fd, 256)
            last = time.time()
        elif last is not None and time.time() - last > quiet_s:
            break
    return reply


def printed(text, name):
    """The value of `echo NAME=` followed by `p/x ...` in gdb's output."""
    m = re.search(r"%s=\s*\$\d+ = (\S+)" % re.escape(name), text)
    if not m:
        raise Fail("no %s in:\n%s" % (name, text))
    return m.group(1)


def case_system_reset_pty(elf, cmd):
    """After the firmware has set up its clocks and USART2 and the host has set the RTC,
    monitor reset puts RCC, GPIOA and USART2 back at their reset values as gdb reads them,
    keeps the backup domain, and the firmware starts again behind the same pty: the same
    path, the port held open across the reset, and an RTC set afresh to 2000/01/01."""
    import serial  # python3-serial
    link = os.path.join(os.environ.get("TMPDIR", "/tmp"), "gdb-reset-%d" % os.getpid())
    b = Board(cmd, wait=False, extra=["--pty-link", link])
    try:
        end = time.time() + 20
        while not re.search(r"USART2: (\S+)", b.output):
            if time.time() > end:
                raise Fail("the firmware never listened:\n" + b.output)
            time.sleep(0.1)
        path = re.search(r"USART2: (\S+)", b.output).group(1)
        port = serial.Serial(link, 115200, timeout=0)
        r = request(port, b"RTC C00,2024/05/06 07:08:09\0")
        if not r.startswith(b"OK"):
            raise Fail("set-time refused: %r" % r)
        r = request(port, b"RTC C01\0")
        if not r.startswith(b"OK : RTC C01 : 2024/05/06 07:"):
            raise Fail("the RTC was not set: %r" % r)

        regs = [("CFGR", 0x40023808), ("CR", 0x40023800), ("AHB1ENR", 0x40023830),
                ("APB1ENR", 0x40023840), ("BDCR", 0x40023870)]
        cmds = ["echo BEFORE=\n", "p/x *(unsigned*)0x40023808", "monitor reset",
                "maintenance flush register-cache", "echo AT_RESET=\n",
                "p $pc == &Reset_Handler"]
        for name, addr in regs:
            cmds += ["echo %s=\n" % name, "p/x *(unsigned*)0x%08x" % addr]
        # GPIOA and USART2 read 0 while their clocks are off, as on the chip: the debugger
        # opens the gates to see the registers themselves.
        cmds += ["set *(unsigned*)0x40023830 = 0x00100001",
                 "set *(unsigned*)0x40023840 = 0x00020000"]
        for name, addr in [("MODER", 0x40020000), ("AFRL", 0x40020020), ("USART_SR", 0x40004400),
                           ("CR1", 0x4000440C), ("BRR", 0x40004408)]:
            cmds += ["echo %s=\n" % name, "p/x *(unsigned*)0x%08x" % addr]
        out = gdb(elf, b.port, cmds + ["detach"])
        want = {"BEFORE": "0x940a", "AT_RESET": "true", "CFGR": "0x0", "CR": "0x83",
                "AHB1ENR": "0x100000", "APB1ENR": "0x0", "BDCR": "0x8103",
                "MODER": "0xa8000000", "AFRL": "0x0", "USART_SR": "0xc0", "CR1": "0x0",
                "BRR": "0x0"}
        for name, v in want.items():
            if printed(out, name) != v:
                raise Fail("%s is %s, not %s:\n%s" % (name, printed(out, name), v, out))

        # The firmware starts again; once it listens, the same open port reaches it.
        r = b""
        end = time.time() + 20
        while not r.startswith(b"OK : RTC C01 : "):
            if time.time() > end:
                raise Fail("no answer after the reset: %r\n%s" % (r, b.output))
            r = request(port, b"RTC C01\0", quiet_s=0.2, limit_s=1.0)
        if not r.startswith(b"OK : RTC C01 : 2000/01/01 "):
            raise Fail("the firmware did not set the RTC again: %r" % r)
        if os.path.realpath(link) != path or len(re.findall(r"^USART2: ", b.output, re.M)) != 1:
            raise Fail("the pty changed across the reset:\n" + b.output)
        port.close()
        out = b.stop()
        if "board warning:" in out:
            raise Fail("board warnings:\n" + out)
        # The stack figure: the whole run, and the run since the reset.
        if not re.search(r"deepest stack use \d+ bytes over the whole run \(1 reset\), \d+ "
                         r"since the last reset at \d+\.\d+ s", out):
            raise Fail("no stack figure since the reset:\n" + out)
    finally:
        b.stop()


def case_bkpt(elf, cmd):
    """A BKPT in the image stops the core for the attached debugger: SIGTRAP with the pc at
    the BKPT, which has not run; continuing runs into it again, as on the chip, until the
    debugger moves the pc past it."""
    b = Board(cmd, wait=True)
    try:
        out = gdb(elf, b.port, ["continue", "p $pc == &at_bkpt", "x/i $pc", "p $r0",
                                "continue", "p $pc == &at_bkpt", "set $pc = &after_bkpt",
                                "stepi", "p $r0", "p $pc == &done", "detach"])
        # Comparisons print 1 for true: the symbols of an assembler file carry no types.
        expect_in_order(out, [r"received signal SIGTRAP", r"\$1 = 1$", r"bkpt\s+0x0*42",
                              r"\$2 = 1$", r"received signal SIGTRAP", r"\$3 = 1$",
                              r"\$4 = 2$", r"\$5 = 1$"])
    finally:
        b.stop()


def case_reconnect(elf, cmd):
    """Detach, and attach again: the board ran on in between, and the second session
    debugs as the first did."""
    b = Board(cmd, wait=True)
    try:
        first = gdb(elf, b.port, ["break HAL_RTCEx_WakeUpTimerEventCallback", "continue",
                                  "echo COUNT1=\n", "p GLB_uint32_vCountRTC", "detach"])
        time.sleep(0.5)
        second = gdb(elf, b.port, ["echo COUNT2=\n", "p GLB_uint32_vCountRTC",
                                   "break HAL_RTCEx_WakeUpTimerEventCallback", "continue",
                                   "bt", "detach"])
        c1 = int(re.search(r"COUNT1=\s*\$\d+ = (\d+)", first).group(1))
        m = re.search(r"COUNT2=\s*\$\d+ = (\d+)", second)
        if not m:
            raise Fail("second session read nothing:\n" + second)
        if int(m.group(1)) <= c1:
            raise Fail("the board did not run between the sessions: %d then %s" % (c1, m.group(1)))
        expect_in_order(second, [r"Breakpoint 1(?:\.\d+)?, HAL_RTCEx_WakeUpTimerEventCallback",
                                 r"<signal handler called>", MAIN_FRAME])
        if not b.running():
            raise Fail("board ended:\n" + b.read_rest())
    finally:
        b.stop()


def case_halted_bytes_wait(elf, cmd):
    """Bytes a host sends while the core is halted wait, with board time standing still,
    and reach the firmware when it runs again: the message comes back whole."""
    import serial  # python3-serial
    link = os.path.join(os.environ.get("TMPDIR", "/tmp"), "gdb-halt-%d" % os.getpid())
    b = Board(cmd, wait=False, extra=["--pty-link", link])
    try:
        b.wait_until_listening()
        port = serial.Serial(link, 115200, timeout=0.1)
        writer = (sys.executable + " -c \"import serial; s = serial.Serial('%s', 115200); "
                  "s.write(b'halted hello'); s.flush()\"" % link)
        out = gdb(elf, b.port, ["continue", "monitor time", "shell " + writer, "shell sleep 0.5",
                                "monitor time", "detach"], ctrl_c_after=1.5)
        times = re.findall(r"board time (\d+\.\d+) s", out)
        if len(times) != 2 or times[0] != times[1]:
            raise Fail("board time moved while halted:\n" + out)
        got = b""
        end = time.time() + 5
        while b"halted hello" not in got and time.time() < end:
            got += port.read(64)
        if b"halted hello" not in got:
            raise Fail("the message did not come back after the halt: %r\n%s" % (got, out))
        port.close()
    finally:
        b.stop()


def case_bad_packets(elf, cmd):
    """Silent clients, bad checksums, unknown and oversized packets, noise: each is refused
    or ignored as the protocol says, and the board keeps running through all of them."""
    b = Board(cmd, wait=False)
    try:
        # Connect and leave without a word, a few times.
        for _ in range(3):
            Raw(b.port).close()
        raw = Raw(b.port)
        t0 = board_time(raw)
        raw.send(b"$qSupported#00")             # bad checksum: '-' and nothing else
        if raw.take(1) != b"-":
            raise Fail("bad checksum not refused with '-'")
        if raw.command("qNoSuchThing") != "":   # unknown: the empty reply
            raise Fail("unknown packet got a reply")
        if raw.command("vNoSuchThing;1") != "":
            raise Fail("unknown v packet got a reply")
        big = "X20000000,10:" + "A" * 100000   # far over PacketSize
        raw.send(packet(big))
        head, r = raw.reply()
        if head != b"+" or not r.startswith("E"):
            raise Fail("oversized packet not refused: %r %r" % (head, r))
        # Noise outside packets, a stray 0x03 among it, and a packet cut off by a new one.
        # What looks like a packet in it ends in a checksum that is no number: refused.
        raw.send(bytes(range(256)) + b"#zz$m0,4$garbage")
        time.sleep(0.3)
        raw.sock.settimeout(0.2)
        try:
            raw.buf += raw.sock.recv(65536)
        except socket.timeout:
            pass
        if raw.buf.strip(b"-") != b"":
            raise Fail("noise got replies: %r" % raw.buf)
        raw.buf = b""
        t1 = board_time(raw)
        time.sleep(0.5)
        t2 = board_time(raw)
        if not (t0 < t1 < t2):
            raise Fail("board time did not move on: %s %s %s" % (t0, t1, t2))
        raw.close()
        # A proper debugger after all that finds the board as it should be.
        out = gdb(elf, b.port, ["p GLB_uint32_vCountRTC > 0", "info breakpoints", "detach"])
        expect_in_order(out, [r"\$1 = true", r"No breakpoints or watchpoints"])
        if not b.running():
            raise Fail("board ended:\n" + b.read_rest())
    finally:
        b.stop()


def case_no_ack_and_registers(elf, cmd):
    """The raw protocol: no-ack mode, the target description, registers and memory."""
    b = Board(cmd, wait=True)
    try:
        raw = Raw(b.port)
        sup = raw.command("qSupported:swbreak+;hwbreak+")
        for feature in ["PacketSize=", "qXfer:features:read+", "QStartNoAckMode+", "swbreak+",
                        "hwbreak+"]:
            if feature not in sup:
                raise Fail("qSupported lacks %s: %s" % (feature, sup))
        if raw.command("QStartNoAckMode") != "OK":
            raise Fail("no-ack mode refused")
        raw.send(packet("?"))
        _, stop = raw.reply()                   # no '+' any more
        if not stop.startswith("T05"):
            raise Fail("stop reply %r" % stop)
        xml = ""
        while True:
            raw.send(packet("qXfer:features:read:target.xml:%x,200" % len(xml)))
            _, part = raw.reply()
            xml += part[1:]
            if part[0] == "l":
                break
        for name in ["org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp",
                     "org.gnu.gdb.arm.m-system", '"xpsr"', '"d15"', '"fpscr"', '"msp"',
                     '"psp"', '"primask"', '"basepri"', '"faultmask"', '"control"']:
            if name not in xml:
                raise Fail("target description lacks %s" % name)
        raw.send(packet("g"))
        _, regs = raw.reply()
        if len(regs) != (17 * 4 + 16 * 8 + 7 * 4) * 2:
            raise Fail("g reply of %d digits" % len(regs))
        sp = int.from_bytes(bytes.fromhex(regs[13 * 8:14 * 8]), "little")
        vectors = bytes.fromhex(raw_reply(raw, "m8000000,8"))
        if sp != int.from_bytes(vectors[:4], "little"):
            raise Fail("sp 0x%x is not the vector table's 0x%s" % (sp, vectors[:4].hex()))
        # A register written reads back; a RAM word written reads back.
        raw.send(packet("P0=78563412"))
        if raw.reply()[1] != "OK" or raw_reply(raw, "p0") != "78563412":
            raise Fail("r0 did not take the value")
        raw.send(packet("M20010000,4:efbeadde"))
        if raw.reply()[1] != "OK" or raw_reply(raw, "m20010000,4") != "efbeadde":
            raise Fail("RAM write did not read back")
        if not raw_reply(raw, "m60000000,4").startswith("E"):
            raise Fail("unmapped memory read did not fail")
        raw.send(packet("D"))
        raw.reply()
        raw.close()
    finally:
        b.stop()


def raw_reply(raw, payload):
    raw.send(packet(payload))
    return raw.reply()[1]


def case_flash_load(elf, cmd):
    """The chip's memory map from the target: `info mem` lists flash by its sectors, gdb
    refuses a plain write to flash, and `load` programs the image through the flash
    packets; after `monitor reset halt` the loaded image runs to main."""
    b = Board(cmd, wait=True)
    try:
        out = gdb(elf, b.port, ["info mem", "p/x *(unsigned*)0x08000000",
                                "set *(unsigned*)0x08000000 = 0", "p/x *(unsigned*)0x08000000",
                                "load", "compare-sections", "monitor reset halt",
                                "maintenance flush register-cache", "break main", "continue",
                                "detach"])
        expect_in_order(out, [r"^\d+\s+y\s+0x08000000 0x08010000 flash blocksize 0x4000",
                              r"^\d+\s+y\s+0x08010000 0x08020000 flash blocksize 0x10000",
                              r"^\d+\s+y\s+0x08020000 0x08080000 flash blocksize 0x20000",
                              r"^\d+\s+y\s+0x20000000 0x20020000 rw",
                              r"^\$1 = (0x[0-9a-f]+)"])
        sp = re.search(r"^\$1 = (0x[0-9a-f]+)", out, re.M).group(1)
        expect_in_order(out, [r"Writing to flash memory forbidden",
                              r"^\$2 = %s$" % sp,
                              r"Loading section \.isr_vector", r"Transfer rate",
                              r"matched", r"system reset", r"Breakpoint 1, main \(\)"])
        if re.search(r"MIS-MATCHED|Load failed|Error erasing", out):
            raise Fail("load did not program the image:\n" + out)
    finally:
        b.stop()


def case_connection_goes(elf, cmd):
    """What a connection set is undone when it closes, attached or not: a monitor reset
    with no '?' (the core held at the reset vector), then a breakpoint in the SysTick
    handler (the core halted at it). After each one's close the board runs on."""
    systick = symbol(elf, "SysTick_Handler") & ~1
    b = Board(cmd, wait=False)
    try:
        for setup in [["qRcmd," + b"reset".hex()], ["Z0,%x,2" % systick]]:
            raw = Raw(b.port)
            for p in setup:
                raw.command(p)
            time.sleep(0.3)  # the breakpoint is met within a millisecond of board time
            raw.close()
            time.sleep(0.2)
            check = Raw(b.port)
            t1 = board_time(check)
            time.sleep(0.5)
            t2 = board_time(check)
            check.close()
            if not t2 > t1:
                raise Fail("after %s and a close the board stood still at %s s:\n%s"
                           % (setup, t1, b.output))
        if b.output.count("gdb: debugger gone") != 2:
            raise Fail("the board did not say what it undid:\n" + b.output)
    finally:
        b.stop()


def case_idle_gives_way(elf, cmd):
    """A connection that never took charge and has been silent a while gives way to a new
    one; one that attached keeps the slot."""
    b = Board(cmd, wait=False)
    try:
        idle = Raw(b.port)
        time.sleep(1.3)
        new = Raw(b.port)
        if "PacketSize=" not in new.command("qSupported"):
            raise Fail("the new connection was not served")
        idle.sock.settimeout(5)
        if idle.sock.recv(100) != b"":
            raise Fail("the idle connection was not closed")
        idle.close()
        if new.command("?")[:3] != "T05":
            raise Fail("no stop reply")
        time.sleep(1.3)
        other = Raw(b.port)
        _, r = other.reply()
        if r != "E.a debugger is already attached":
            raise Fail("a debugger in charge lost its slot: %r" % r)
        other.close()
        new.command("D")
        new.close()
    finally:
        b.stop()


REPLY_LIMIT_S = 10.0


def first_reply_delay(port, text, limit_s=REPLY_LIMIT_S, quiet_s=0.3):
    """Seconds from writing `text` to the first byte of the reply, and the whole reply
    (every byte until the line has been quiet `quiet_s`)."""
    fd = port.fileno()
    t0 = time.time()
    os.write(fd, text)
    reply, first, last = b"", None, None
    while time.time() - t0 < limit_s:
        ready, _, _ = select.select([fd], [], [], 0.02)
        if ready:
            reply += os.read(fd, 256)
            last = time.time()
            if first is None:
                first = last - t0
        elif last is not None and time.time() - last > quiet_s:
            break
    return first, reply


class Late(Exception):
    """A reply came late or not at all: the board's fault, unless the host was starved.
    `miss_ms`: how much later than its bound (a reply that never came: its time-out)."""

    def __init__(self, text, miss_ms):
        super().__init__(text)
        self.miss_ms = miss_ms


# Attempts of never_stalls before a host that keeps starving the board is named.
STALL_ATTEMPTS = 3


def never_stalls_once(cmd, link, probe):
    """One board, the host's requests with no client and beside each kind of client; the
    figures printed. Raises Late where a reply came late or not at all."""
    import serial  # python3-serial
    b = Board(cmd, wait=False, extra=["--pty-link", link])
    probe.watch(b.proc.pid)
    try:
        b.wait_until_listening()
        port = serial.Serial(link, 115200, timeout=0)
        base = []
        for _ in range(3):
            d, r = first_reply_delay(port, b"RTC C01\0")
            if d is None or not r.startswith(b"OK : RTC C01"):
                raise Late("no reply with no client: %r" % r, REPLY_LIMIT_S * 1e3)
            base.append(d)
        if min(base) > 0.5:
            raise Late("a reply %.2f s late with no client at all" % min(base), (min(base) - 0.5) * 1e3)

        def non_reader(sock):
            try:
                for _ in range(20000):
                    sock.sendall(packet("m20000000,2000"))
            except OSError:
                pass

        def flooder(sock):
            try:
                while True:
                    sock.sendall(b"+" * 65536)
            except OSError:
                pass

        for name, fn in [("a client that never reads", non_reader), ("a '+' flood", flooder)]:
            sock = socket.create_connection(("127.0.0.1", b.port))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            t = threading.Thread(target=fn, args=(sock,), daemon=True)
            t.start()
            time.sleep(0.5)
            worst = 0.0
            for _ in range(5):
                d, r = first_reply_delay(port, b"RTC C01\0")
                if d is None or not r.startswith(b"OK : RTC C01"):
                    raise Late("no reply beside %s: %r\n%s" % (name, r, b.output), REPLY_LIMIT_S * 1e3)
                worst = max(worst, d)
            # A tenth of a second over the worst quiet reply: far below the seconds a
            # blocked send or a starved board cost, and above what a slice's share of
            # large replies made at once did (0.2 s).
            if worst > max(base) + 0.1:
                raise Late("beside %s a reply took %.2f s (%.2f s with no client)"
                           % (name, worst, max(base)), (worst - max(base) - 0.1) * 1e3)
            print("beside %s: a reply's first byte at most %.3f s after the request (%.3f s "
                  "with no client)" % (name, worst, max(base)))
            sock.close()
            t.join(timeout=5)
        port.close()
        if not b.running():
            raise Fail("board ended:\n" + b.read_rest())
    finally:
        b.stop()


def case_never_stalls(elf, cmd):
    """A client that asks for large replies and never reads them, then one that sends '+'
    without pause: neither holds the board up. The host's requests on the pty are answered
    as fast as with no client at all (a reply's first byte comes 50 ms after the request,
    plus the host's delay). A late reply fails the case unless a probe of the host's own
    (host_timing.py) saw the host itself not keep time meanwhile: then the case runs again,
    and after STALL_ATTEMPTS such runs it is skipped naming the host. The board's own word
    that it fell behind is no excuse here: a stalled board says just that. Nor is a host
    whose own delays were far smaller than the miss (host_timing.ACCOUNT_SHARE)."""
    link = os.path.join(os.environ.get("TMPDIR", "/tmp"), "gdb-stall-%d" % os.getpid())
    # At the wall clock's pace, where a stalled board shows as a late reply.
    paced = list(cmd)
    if "--speed" in paced:
        del paced[paced.index("--speed"):paced.index("--speed") + 2]
    hosts = []
    for attempt in range(1, STALL_ATTEMPTS + 1):
        with HostProbe() as probe:
            try:
                never_stalls_once(paced, link, probe)
                late = None
            except Late as e:
                late = e
        if late is None:
            return
        host = probe.report(miss_ms=late.miss_ms)
        if not host["excuses"]:
            raise Fail("%s (host: %s)" % (late, host["text"]))
        hosts.append("%s; %s" % (late, host["text"]))
        print("attempt %d: %s" % (attempt, hosts[-1]))
    raise Skip("the host did not keep time in %d attempts, each one with a late reply: %s"
               % (STALL_ATTEMPTS, " | ".join(hosts)))


def case_core_fault(elf, cmd):
    """A core fault never ends the board: under gdb, sp and pc at 0 and continue (a frame
    stacked below address 0), then a G packet of zeros, then flash overwritten at random
    and a monitor reset: each stops the core with SIGSEGV where the chip would be in
    HardFault or locked up, and the debugger can still read, reset and detach. vboard
    reports the fault on its output and keeps the process, the pty and the server up."""
    import random
    b = Board(cmd, wait=True)
    try:
        out = gdb(elf, b.port, ["set $sp = 0", "set $pc = 0", "continue", "echo PC=\n",
                                "p $pc == &HardFault_Handler", "echo HFSR=\n",
                                "p/x *(unsigned*)0xE000ED2C", "echo SP=\n", "p/x $sp",
                                "monitor reset", "maintenance flush register-cache",
                                "echo RESET=\n", "p $pc == &Reset_Handler", "detach"])
        expect_in_order(out, [r"received signal SIGSEGV", r"system reset at board time",
                              r"\[Inferior 1 \(Remote target\) detached\]"])
        want = {"PC": "true", "HFSR": "0x40000000", "RESET": "true"}
        for name, v in want.items():
            if printed(out, name) != v:
                raise Fail("%s is %s, not %s:\n%s" % (name, printed(out, name), v, out))
        if not int(printed(out, "SP"), 16) >= 0xFFFFFF00:
            raise Fail("the frame was not stacked below 0:\n" + out)

        raw = Raw(b.port)
        t0 = board_time(raw)  # the firmware runs again after the reset and the detach
        raw.command("?")
        regs = raw.command("g")
        if raw.command("G" + "0" * len(regs)) != "OK":
            raise Fail("G refused")
        raw.send(packet("c"))
        head, stop = raw.reply()
        if not stop.startswith("T0b"):
            raise Fail("G of zeros and continue: stop %r" % stop)
        if not board_time(raw) > t0:
            raise Fail("board time did not move before the fault")

        rng = random.Random(23)
        for at in range(0x08000000, 0x08000800, 0x100):
            data = bytes(rng.randrange(256) for _ in range(0x100))
            if raw.command("M%x,100:%s" % (at, data.hex())) != "OK":
                raise Fail("flash write refused")
        raw.command("qRcmd," + b"reset".hex())
        raw.send(packet("c"))
        head, stop = raw.reply(timeout=10)
        if not stop.startswith("T0b"):
            raise Fail("random flash and a reset: stop %r" % stop)
        if not raw.command("m20000000,4") or not board_time(raw) > 0:
            raise Fail("the debugger cannot inspect after the fault")
        raw.command("D")
        raw.close()
        time.sleep(0.5)
        if not b.running():
            raise Fail("board ended:\n" + b.read_rest())
        if not re.search(r"trap: the firmware has stopped in (?:HardFault_Handler|a lockup at "
                         r"0x[0-9A-F]{8})[^\n]*(?:CFSR 0x[0-9A-F]{8} HFSR 0x[0-9A-F]{8} MMFAR "
                         r"0x[0-9A-F]{8} BFAR 0x[0-9A-F]{8})", b.output):
            raise Fail("vboard did not report the fault:\n" + b.output)
    finally:
        b.stop()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in CASES:
        print(__doc__ + "\ncases: " + " ".join(sorted(CASES)), file=sys.stderr)
        return 2
    case, elf, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
    try:
        CASES[case](elf, cmd)
    except Fail as e:
        print("FAIL %s: %s" % (case, e))
        return 1
    except Skip as e:
        print("SKIP %s: %s" % (case, e))
        return 0
    print("ok %s" % case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
