"""A client for vboard's --web channel: the same WebSocket and JSON messages the page uses.

    from vboard_client import Board
    with Board.connect(port) as b:
        b.send_text("RTC C01\\0")
        print(b.read_reply())            # 'OK : RTC C01 : 2000/01/01 00:00:03'
        print(b.field("GPIOA", "ODR", "ODR5"), b.clocks()["rtc"])
        b.pause(); b.advance(0.5); b.resume()

Needs Debian's python3-websocket. Board times are integers of nanoseconds, as on the channel.
"""
import itertools
import json
import time

import websocket


class ChannelError(Exception):
    """The board answered a request with an error message."""


class Board:
    def __init__(self, url, timeout=10.0, origin=None, sockopt=()):
        options = {"suppress_origin": True} if origin is None else {"origin": origin}
        self.ws = websocket.create_connection(url, timeout=timeout, sockopt=sockopt, **options)
        self.timeout = timeout
        self._ids = itertools.count(1)
        self.hello = None
        self.status = None
        self.registers = {}      # address -> value, from every status
        self.signals = []        # [t, "PA5", level]
        self.bytes = []          # {"d": "in"/"out", "t": start, "end": ..., "b": byte, ...}
        self.notices = []        # {"t", "text"}
        self.trace = []          # register accesses, once trace() is on
        self.missed = 0          # messages the server dropped for this client
        self.errors = []         # error messages not tied to a request
        self.others = []
        while self.hello is None or self.status is None:
            self._pump(self.timeout)
        self._layout()

    @classmethod
    def connect(cls, port, host="127.0.0.1", **kw):
        return cls("ws://%s:%d/ws" % (host, port), **kw)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.ws.close()

    # ---- messages ----

    def _take(self, m):
        kind = m.get("type")
        if kind == "hello":
            self.hello = m
        elif kind == "status":
            self.status = m
            for addr, value in m["registers"]:
                self.registers[addr] = value
        elif kind == "events":
            self.signals += m["signals"]
            self.bytes += m["bytes"]
            self.notices += m["notices"]
        elif kind == "trace":
            self.trace += m["lines"]
        elif kind == "missed":
            self.missed += m["count"]
        elif kind == "error" and m.get("id") is None:
            self.errors.append(m)
        else:
            self.others.append(m)

    def _pump(self, timeout):
        """Takes one message (within timeout seconds); returns it, or None on a time-out."""
        self.ws.settimeout(max(timeout, 0.001))
        try:
            text = self.ws.recv()
        except websocket.WebSocketTimeoutException:
            return None
        m = json.loads(text)
        self._take(m)
        return m

    def raw(self, text):
        """Sends text as it is (for tests of what the server refuses)."""
        self.ws.send(text)

    def request(self, op, **args):
        """Sends one command and returns its reply; raises ChannelError on an error reply."""
        rid = next(self._ids)
        self.ws.send(json.dumps(dict(op=op, id=rid, **args)))
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            m = self._pump(deadline - time.monotonic())
            if m is None or m.get("id") != rid:
                continue
            if m["type"] == "error":
                raise ChannelError(m["message"])
            self.others.remove(m)
            return m
        raise TimeoutError("no reply to %s within %.0f s" % (op, self.timeout))

    def wait_for(self, predicate, timeout=None):
        """Takes messages until predicate() holds; False if it does not within timeout s."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._pump(min(left, 0.2))
        return True

    def wait_board(self, predicate, board_s, still_s=30.0):
        """Takes messages until predicate() holds; False if board time goes board_s past
        its time now without it. Judged in board time, which the firmware keeps: a host
        that runs the board slowly makes this take longer, never fail. Raises TimeoutError
        if board time stands still for still_s seconds of wall time (a paused or stalled
        board)."""
        start = self.time()
        end = start + int(board_s * 1e9)
        seen, moved = start, time.monotonic()
        while not predicate():
            now = self.status["time"]
            if now >= end:
                return False
            if now != seen:
                seen, moved = now, time.monotonic()
            elif time.monotonic() - moved > still_s:
                raise TimeoutError("board time stood still at %.3f s for %.0f s (paused: %s), "
                                   "%.3f s of the %.3f s waited for"
                                   % (now / 1e9, still_s, self.status["paused"], (now - start) / 1e9,
                                      board_s))
            self._pump(0.2)
        return True

    # ---- the board ----

    def _layout(self):
        self.addresses = {}
        for p in self.hello["peripherals"]:
            for r in p["registers"]:
                self.addresses[(p["name"], r["name"])] = (p["base"] + r["offset"], r["fields"])

    def time(self):
        return self.request("status")["time"]

    def clocks(self):
        """Board time, speed, lag, the RTC's date and time, the second counter."""
        return self.request("status")

    def pins(self):
        return self.request("pins")["pins"]

    def peek(self, address):
        return self.request("peek", address=address)["value"]

    def register(self, periph, reg):
        return self.peek(self.addresses[(periph, reg)][0])

    def field(self, periph, reg, name):
        addr, fields = self.addresses[(periph, reg)]
        for fname, lsb, width in fields:
            if fname == name:
                return (self.peek(addr) >> lsb) & ((1 << width) - 1)
        raise KeyError(name)

    def send_bytes(self, data):
        return self.request("send", bytes=list(data))

    def send_text(self, text):
        return self.request("send", text=text)

    def pause(self):
        return self.request("pause")

    def resume(self):
        return self.request("resume")

    def advance(self, seconds):
        return self.request("advance", seconds=seconds)["time"]

    def speed(self, value):
        return self.request("speed", value=value)

    def reset(self):
        return self.request("reset")

    def inject(self, kind):
        return self.request("inject", kind=kind)

    def watch_registers(self, peripherals=None, on=True):
        args = {"on": on}
        if peripherals is not None:
            args["peripherals"] = peripherals
        return self.request("trace", **args)

    def read_reply(self, after=None, silence_ns=20_000_000, timeout=None):
        """The bytes the firmware sent after board time `after` (default: the board's time
        now), once the line has been quiet for silence_ns of board time, as text."""
        start = self.time() if after is None else after

        def out():
            return [e for e in self.bytes if e["d"] == "out" and e["t"] >= start]

        def done():
            got = out()
            return bool(got) and self.status["time"] >= got[-1]["end"] + silence_ns

        if not self.wait_for(done, timeout):
            raise TimeoutError("no reply after board time %d ns: %r"
                               % (start, bytes(e["b"] for e in out())))
        return bytes(e["b"] for e in out()).decode("latin-1")

    def transact(self, text, **kw):
        """Sends a request and returns the reply's text."""
        start = self.send_text(text)["starts"]
        return self.read_reply(after=start, **kw)
