"""What every host-side test does with a vboard process: wait for its pty announcement,
open its line, and stop it cleanly afterwards."""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import tty


def read_announcement(proc, limit_s=20.0):
    """The pty vboard announces ('USART2: /dev/pts/N', or socket://127.0.0.1:PORT with
    --tcp) and the lines it printed up to then;
    exits the test with what vboard said when no announcement comes within limit_s."""
    deadline = time.monotonic() + limit_s
    seen, buf = [], b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode(errors="replace").strip("\r")
            seen.append(text)
            m = re.fullmatch(r"USART2: (/dev/pts/\d+|socket://127\.0\.0\.1:\d+)", text)
            if m:
                return m.group(1), seen
    sys.exit("no 'USART2: /dev/pts/N' line within %.0f s; vboard said:\n%s"
             % (limit_s, "\n".join(seen)))


def open_line(url, link):
    """The board's line as a test's far end: the TCP connection vboard announced as
    socket://HOST:PORT (Nagle off, so each byte goes out as written), else the pty at `link`,
    raw and non-blocking. Returns the descriptor and the socket that owns it (None for the
    pty, whose descriptor the caller closes)."""
    m = re.fullmatch(r"socket://([\d.]+):(\d+)", url)
    if m:
        s = socket.create_connection((m.group(1), int(m.group(2))))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s.fileno(), s
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd, termios.TCSANOW)
    return fd, None


def close_line(fd, owner):
    """Closes what open_line returned: the socket, or the pty's descriptor."""
    if owner is not None:
        owner.close()
    else:
        os.close(fd)


def stop(proc):
    """SIGTERM, as a person's Ctrl-C would end it; killed if it does not end within 10 s."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
