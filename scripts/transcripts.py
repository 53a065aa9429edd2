#!/usr/bin/env python3
"""The README's transcripts, from real runs: `make readme` writes them, `--check` (the
ctest readme.TranscriptsStillWork) runs the same sessions and fails when a command shown
no longer does what the README shows.

    transcripts.py [--check] --vboard VBOARD --rtcctl RTCCTL --elf ELF README

Each transcript stands in the README between `<!-- transcript:NAME -->` and
`<!-- /transcript:NAME -->`; the sessions:

  debug   make debug (scripts/debug.sh) with gdb reading the README's commands, while a
          set-time request comes from rtcctl once the firmware listens;
  run     vboard's first lines, as `make run` shows them;
  rtcctl  rtcctl's commands against that board;
  console vboard on a terminal, two lines typed at its console.

Paths below the checkout are shown relative to it. What changes from run to run (ports,
pty numbers, times, addresses, line numbers) is not compared; the commands, the
functions and files they stop in, and the replies are.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SET = "2024/02/29 12:00:00"

DEBUG_COMMANDS = [
    "break USART2_IRQHandler",
    "continue",
    "bt",
    "delete",
    "break ComActSetTime",
    "continue",
    "x/s GLB_uint8_ReceiveData_UART2",
    "bt",
    "delete",
    "detach",
]
# What each session must show, in order; a command that stopped working breaks one.
DEBUG_EXPECT = [
    r"^debug: board on 127\.0\.0\.1:\d+, its output in \S+; USART2 at \S+ once",
    r"Reset_Handler \(\) at Core/Startup/",
    r"^Breakpoint 1 at 0x[0-9a-f]+: file platform/hal_uart\.cpp",
    r"^Breakpoint 1, USART2_IRQHandler \(\)",
    r"^#0 +USART2_IRQHandler \(\)",
    r"<signal handler called>",
    r"main \(\) at app/main\.cpp",
    r"^Breakpoint 2 at 0x[0-9a-f]+: (?:file app/Access_UART_RTC\.cpp|ComActSetTime)",
    r"^Breakpoint 2(?:\.\d+)?, ComActSetTime \(",
    r'<GLB_uint8_ReceiveData_UART2>:\s+"RTC C00,' + re.escape(SET) + '"',
    r"^#0 +(?:0x[0-9a-f]+ in )?ComActSetTime \(",
    r"main \(\) at app/main\.cpp",
    r"\[Inferior 1 \(Remote target\) detached\]",
    r"^RTC and counter set to " + re.escape(SET),
]
RUN_EXPECT = [
    r"^vboard: STM32F446RE, HSI 16 MHz, LSE 32\.768 kHz crystal; speed realtime",
    r"^web: the board's page is at http://127\.0\.0\.1:\d+/",
    r"RCC: LSE 32\.768 kHz running",
    r"RCC: system clock 180 MHz, HCLK 180, APB1 45, APB2 90 MHz",
    r"^USART2: /dev/pts/\d+",
    r"^Page:   http://127\.0\.0\.1:\d+/",
    r"^Try:    (\S+) --port /dev/pts/\d+ sync && \1 --port /dev/pts/\d+ show",
    r"^   or:  picocom -b 115200 /dev/pts/\d+",
]
RTCCTL_COMMANDS = ["sync", "show", "set '2023/02/29 10:00:00'", "send hello"]
RTCCTL_EXPECT = [
    r"^board set to \d{4}/\d\d/\d\d \d\d:\d\d:\d\d UTC on the host's second",
    r"^host UTC  \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}",
    r"^RTC       \d{4}/\d\d/\d\d \d\d:\d\d:\d\d  [+-]\d+ s",
    r"^counter   \d{4}/\d\d/\d\d \d\d:\d\d:\d\d  [+-]\d+ s",
    r"^rtcctl: the board cannot take 2023/02/29 10:00:00: 2023/02 has no day 29; nothing was sent",
    r"^hello\\0$",
]


class Fail(Exception):
    pass


def shown(text):
    return text.replace(SRC + "/", "")


def wait_for(path, pattern, timeout, proc=None):
    end = time.time() + timeout
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            break
        try:
            with open(path, errors="replace") as f:
                m = re.search(pattern, f.read(), re.M)
            if m:
                return m
        except OSError:
            pass
        time.sleep(0.1)
    raise Fail("no /%s/ in %s" % (pattern, path))


def debug_session(vboard, rtcctl, elf):
    """scripts/debug.sh as make debug runs it, gdb taking the commands from a file."""
    with tempfile.TemporaryDirectory() as tmp:
        cmds = os.path.join(tmp, "session.gdb")
        done = os.path.join(tmp, "client-done")
        with open(cmds, "w") as f:
            f.write("set trace-commands on\nset pagination off\nset confirm off\n")
            f.write("".join(c + "\n" for c in DEBUG_COMMANDS))
            # As a person would, gdb stays until the client has its reply (the board goes
            # with gdb).
            f.write("shell for i in $(seq 600); do [ -e %s ] && break; sleep 0.1; done\n" % done)
        p = subprocess.Popen([os.path.join(SRC, "scripts", "debug.sh"), vboard, elf, "-batch",
                              "-x", cmds], cwd=SRC, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = p.stdout.readline()
        m = re.search(r"its output in (\S+); USART2 at (\S+) once", first)
        if not m:
            p.kill()
            raise Fail("make debug said: " + first + p.stdout.read())
        log, link = m.group(1), m.group(2)
        client = {}

        def send():
            try:
                wait_for(os.path.join(SRC, log), r"^USART2: ", 60, p)
                r = subprocess.run([rtcctl, "--port", link, "--timeout", "30000", "set", SET],
                                   cwd=SRC, capture_output=True, text=True, timeout=90)
                client["out"] = r.stdout + r.stderr
            except (Fail, subprocess.TimeoutExpired) as e:
                client["out"] = "rtcctl: %s" % e
            open(done, "w").close()

        t = threading.Thread(target=send)
        t.start()
        try:
            out, _ = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
            raise Fail("make debug did not finish:\n" + first + out)
        t.join(timeout=100)
    text = first + out
    # gdb echoes each command of the file as "+command"; on a terminal it is the prompt.
    text = re.sub(r"^\+(?:set (?:pagination|confirm) off|shell .*)\n", "", text, flags=re.M)
    text = re.sub(r"^\+(.*)$", r"(gdb) \1", text, flags=re.M)
    text = "$ make debug\n" + shown(text).rstrip("\n") + "\n"
    rtc = shown("$ %s --port %s --timeout 30000 set '%s'\n%s" % (
        rtcctl, link, SET, client.get("out", "rtcctl did not run\n")))
    return text, rtc


def run_and_rtcctl(vboard, rtcctl):
    """vboard as make run starts it, and rtcctl's commands against it."""
    p = subprocess.Popen([vboard, "--no-console", "--web", "0"], cwd=SRC, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        end = time.time() + 30
        while time.time() < end:
            line = p.stdout.readline()
            if not line:
                break
            lines.append(line)
            if line.startswith("   or:"):
                break
        banner = "".join(lines)
        m = re.search(r"^USART2: (\S+)", banner, re.M)
        if not m:
            raise Fail("vboard said:\n" + banner)
        port = m.group(1)
        # The client as the Try: line names it, run from the checkout as it is shown.
        t = re.search(r"^Try:    (\S+) ", banner, re.M)
        named = t.group(1) if t else rtcctl
        session = ""
        for c in RTCCTL_COMMANDS:
            r = subprocess.run("%s --port %s %s" % (named, port, c), shell=True, cwd=SRC,
                               capture_output=True, text=True, timeout=30)
            session += "$ %s --port %s %s\n%s" % (named, port, c, r.stdout + r.stderr)
    finally:
        p.terminate()
        p.wait()
    return "$ make run\n...\n" + shown(banner), session


CONSOLE_KEYS = ["RTC C02\r", "hello\r"]
CONSOLE_EXPECT = [
    r"^console: USART2 here too",
    r"^> RTC C02$",
    r"^< OK : RTC C02 : 2000/01/01 00:00:\d\d$",
    r"^> hello$",
    r"^< hello\\0$",
    r"^ LED PA5: . (?:on |off)  \[t=\d+\.\d+ s\]  > $",
]


def console_session(vboard):
    """vboard on a terminal (a pseudo-terminal here): the console's lines as they stay on
    the screen, the LED's line as it is last drawn."""
    import pty
    import select
    master, slave = pty.openpty()
    p = subprocess.Popen([vboard], cwd=SRC, stdin=slave, stdout=slave, stderr=slave,
                         start_new_session=True)
    os.close(slave)
    raw = ""

    def read_until(pattern, timeout=30):
        nonlocal raw
        end = time.time() + timeout
        while not re.search(pattern, raw, re.M):
            if time.time() > end:
                raise Fail("console: no /%s/ in %r" % (pattern, raw))
            if select.select([master], [], [], 0.2)[0]:
                raw += os.read(master, 65536).decode(errors="replace")

    try:
        read_until(r"(?:^|\x1b\[K)USART2: ")
        for n, keys in enumerate(CONSOLE_KEYS, 1):
            os.write(master, keys.encode())
            read_until(r"(?:\x1b\[K< [^\r\n]*\r?\n[^<]*){%d}" % n)
        time.sleep(0.3)
        os.write(master, b"\x1d")
        p.wait(timeout=30)
        while select.select([master], [], [], 0.2)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            raw += chunk.decode(errors="replace")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)
    # What stays on the screen: each cleared-and-redrawn line ends as its last drawing.
    lines, led = [], ""
    for part in raw.replace("\r\n", "\n").split("\n"):
        drawn = part.split("\r\x1b[K")
        if drawn[-1]:
            lines.append(drawn[-1])
        for d in drawn:
            if d.startswith(" LED PA5:") and "> " in d:
                led = re.sub(r"> .*$", "> ", d)
    keep = [l for l in lines if l.startswith(("console:", "> ", "< "))]
    return "\n".join(keep) + "\n" + led + "\n"


def check(name, text, expect):
    at = 0
    for pattern in expect:
        m = re.compile(pattern, re.M).search(text, at)
        if not m:
            raise Fail("transcript %s: expected /%s/ after offset %d in:\n%s" % (name, pattern, at, text))
        at = m.end()


def block(readme, name):
    m = re.search(r"<!-- transcript:%s -->\n```\n(.*?)```\n<!-- /transcript:%s -->" % (name, name),
                  readme, re.S)
    if not m:
        raise Fail("README has no transcript %s" % name)
    return m


def same(command):
    """A command with what differs from run to run or build to build made alike: the port,
    and the build the programs come from."""
    command = re.sub(r"/dev/pts/\d+|\S*debug-usart2\S*", "PORT", command)
    return re.sub(r"\S*/rtcctl\b", "rtcctl", command)


def commands(text):
    return [l for l in text.splitlines() if l.startswith(("(gdb) ", "$ "))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true",
                    help="run the sessions and compare with the README; change nothing")
    ap.add_argument("--vboard", required=True)
    ap.add_argument("--rtcctl", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("readme")
    a = ap.parse_args()
    vboard, rtcctl = os.path.abspath(a.vboard), os.path.abspath(a.rtcctl)
    try:
        debug, debug_client = debug_session(vboard, rtcctl, os.path.abspath(a.elf))
        check("debug", debug + debug_client, DEBUG_EXPECT)
        run, session = run_and_rtcctl(vboard, rtcctl)
        check("run", run, RUN_EXPECT)
        check("rtcctl", session, RTCCTL_EXPECT)
        console = console_session(vboard)
        check("console", console, CONSOLE_EXPECT)
        fresh = {"debug": debug, "debug-client": debug_client, "run": run, "rtcctl": session,
                 "console": console}
        with open(a.readme) as f:
            readme = f.read()
        for name, text in fresh.items():
            m = block(readme, name)
            if a.check:
                # The README shows the commands these sessions ran, and only those.
                if [same(c) for c in commands(m.group(1))] != [same(c) for c in commands(text)]:
                    raise Fail("README's transcript %s shows other commands than the session "
                               "runs; `make readme` writes it from a real run" % name)
            else:
                readme = readme[:m.start(1)] + text + readme[m.end(1):]
        if not a.check:
            with open(a.readme, "w") as f:
                f.write(readme)
    except Fail as e:
        print("FAIL: %s" % e)
        return 1
    print("ok transcripts" + ("" if a.check else ": README written"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
