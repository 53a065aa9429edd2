"""vboard --web's channel through the Python client, on one CPU (argv: vboard, cpu).

What a script can do over the channel: requests and replies, the line in both directions
(the pty's bytes included), registers and pins, pause and advance, speed, reset, injected
faults; and what the server refuses: other sites' pages, malformed, unknown and oversized
messages. A stalled client must not slow the board."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "vboard_client"))

import serial  # noqa: E402
import websocket  # noqa: E402
from vboard_client import Board, ChannelError  # noqa: E402
from host_timing import HostProbe  # noqa: E402
from vboard_proc import read_announcement, stop  # noqa: E402
import suite_exit  # noqa: E402

VBOARD, CPU = sys.argv[1], sys.argv[2]
MS = 1_000_000  # board time on the channel is in ns


def start(*args):
    proc = subprocess.Popen([VBOARD, "--cpu", CPU, "--web", "0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    pty, seen = read_announcement(proc)
    port = None
    for line in seen:
        if line.startswith("web: the board's page is at http://127.0.0.1:"):
            port = int(line.rsplit(":", 1)[1].strip("/"))
    if port is None:
        stop(proc)
        raise AssertionError("no page URL before the pty: %r" % seen)
    drain(proc)
    return proc, pty, port


def drain(proc):
    # vboard goes on printing (the LED's changes); a full pipe would stop the board.
    threading.Thread(target=lambda: [None for _ in iter(lambda: proc.stdout.read(4096), b"")],
                     daemon=True).start()


def start_without_pty(*args):
    """For a firmware that never opens its port: waits for the page's URL only."""
    proc = subprocess.Popen([VBOARD, "--cpu", CPU, "--web", "0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = []
    for raw in iter(proc.stdout.readline, b""):
        line = raw.decode(errors="replace").rstrip("\n")
        seen.append(line)
        if line.startswith("web: the board's page is at http://127.0.0.1:"):
            drain(proc)
            return proc, int(line.rsplit(":", 1)[1].strip("/"))
    stop(proc)
    raise AssertionError("no page URL: %r" % seen)


def pty_request(pty, request, length=34):
    """Sends a request on the pty as a serial program would; returns the reply's bytes."""
    with serial.Serial(pty, 115200, timeout=2) as port:
        port.write(request)
        reply = b""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and len(reply) < length:
            reply += port.read(64)
    return reply


class Channel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.pty, cls.port = start()

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)

    def board(self, **kw):
        b = Board.connect(self.port, **kw)
        self.addCleanup(b.close)
        return b

    def test_hello_declares_every_peripheral_with_its_registers(self):
        b = self.board()
        names = {p["name"] for p in b.hello["peripherals"]}
        self.assertTrue({"RCC", "GPIOA", "USART2", "RTC", "PWR", "FLASH", "EXTI", "SysTick",
                         "NVIC", "SCB"} <= names, names)
        self.assertEqual(b.hello["cpu"], CPU)
        usart = next(p for p in b.hello["peripherals"] if p["name"] == "USART2")
        self.assertEqual(usart["base"], 0x40004400)
        cr1 = next(r for r in usart["registers"] if r["name"] == "CR1")
        self.assertEqual(cr1["offset"], 0x0C)
        self.assertIn(["UE", 13, 1], cr1["fields"])

    def test_a_request_gets_its_reply_and_both_directions_show(self):
        b = self.board()
        self.assertEqual(b.transact("RTC C02\0")[:15], "OK : RTC C02 : ")
        sent = bytes(e["b"] for e in b.bytes if e["d"] == "in")
        self.assertIn(b"RTC C02\0", sent)

    def test_what_the_pty_sends_shows_on_the_channel(self):
        b = self.board()
        start_t = b.time()
        reply = pty_request(self.pty, b"RTC C01\0")
        self.assertTrue(reply.startswith(b"OK : RTC C01 : "), reply)
        got = b.read_reply(after=start_t)
        self.assertEqual(got.encode("latin-1"), reply)
        into = bytes(e["b"] for e in b.bytes if e["d"] == "in" and e["t"] >= start_t)
        self.assertEqual(into, b"RTC C01\0")

    def test_registers_show_what_the_models_hold(self):
        b = self.board()
        self.assertEqual(b.field("GPIOA", "MODER", "MODER5"), 1)
        self.assertEqual(b.field("USART2", "CR1", "UE"), 1)
        self.assertEqual(b.field("RCC", "CFGR", "SWS"), 2)
        # The status carries the same values.
        addr = b.addresses[("RCC", "CFGR")][0]
        self.assertEqual(b.registers[addr], b.register("RCC", "CFGR"))
        with self.assertRaises(ChannelError):
            b.peek(0x40004401)

    def test_reading_the_data_register_here_takes_no_byte(self):
        b = self.board()
        b.pause()
        self.addCleanup(b.resume)
        sr = b.register("USART2", "SR")
        for _ in range(3):
            b.register("USART2", "DR")
        self.assertEqual(b.register("USART2", "SR"), sr)

    def test_pause_stops_board_time_and_advance_moves_it_exactly(self):
        b = self.board()
        t0 = b.pause()["time"]
        self.addCleanup(b.resume)
        time.sleep(0.3)
        self.assertEqual(b.time(), t0)
        self.assertEqual(b.advance(0.25), t0 + 250 * MS)
        self.assertEqual(b.time(), t0 + 250 * MS)
        with self.assertRaises(ChannelError):
            b.advance(-1)
        b.resume()
        self.assertTrue(b.wait_for(lambda: b.status["time"] > t0 + 300 * MS, 5))

    def test_the_led_changes_carry_the_firmware_board_times(self):
        b = self.board()
        self.assertTrue(b.wait_board(
            lambda: len([s for s in b.signals if s[1] == "PA5"]) >= 2, 3.5), b.signals)
        led = [s for s in b.signals if s[1] == "PA5"]
        # 1 s on, 2 s off, from the 1 ms tick.
        for (t0, _, l0), (t1, _, _) in zip(led, led[1:]):
            want = 1000 * MS if l0 == 1 else 2000 * MS
            self.assertLess(abs((t1 - t0) - want), 2 * MS, led)

    def test_an_injected_fault_is_recovered_from(self):
        b = self.board()
        b.inject("framing")
        self.assertTrue(b.wait_board(
            lambda: any("injected framing" in n["text"] for n in b.notices), 1), b.notices)
        time.sleep(0.3)
        self.assertEqual(b.transact("RTC C01\0")[:15], "OK : RTC C01 : ")

    def test_malformed_unknown_and_oversized_messages_change_nothing(self):
        b = self.board()
        before = b.request("status")
        cases = ["{not json", "[1, 2]", '{"op": 5}', '{"op": "explode"}',
                 '{"op": "speed", "value": "warp"}', '{"op": "send", "bytes": [300]}',
                 '{"op": "advance", "seconds": 1}', '{"op": "inject", "kind": "fire"}',
                 json.dumps({"op": "send", "text": "x" * 20000})]
        for text in cases:
            b.raw(text)
        self.assertTrue(b.wait_for(lambda: len(b.errors) >= len(cases), 5), b.errors)
        for e in b.errors:
            self.assertTrue(e["message"], e)
        after = b.request("status")
        self.assertFalse(after["paused"])
        self.assertEqual(after["speed"], before["speed"])
        self.assertGreater(after["time"], before["time"])
        self.assertFalse([e for e in b.bytes if e["d"] == "in" and e["t"] > before["time"]])

    def test_a_page_from_another_site_is_refused(self):
        with self.assertRaises(websocket.WebSocketBadStatusException) as cm:
            Board.connect(self.port, origin="http://evil.example")
        self.assertEqual(cm.exception.status_code, 403)
        ok = Board.connect(self.port, origin="http://127.0.0.1:%d" % self.port)
        ok.close()

    def test_several_clients_see_the_same_line(self):
        a, b = self.board(), self.board()
        start_t = a.send_text("RTC C02\0")["starts"]
        self.assertEqual(a.read_reply(after=start_t), b.read_reply(after=start_t))


class Stalled(unittest.TestCase):
    """A client that stops reading at --speed max: the board runs on, the client is told
    what it missed once it reads again."""

    def test_a_stalled_client_never_slows_the_board(self):
        proc, _, port = start("--speed", "max")
        try:
            # A small receive window, so that the server's side fills soon.
            b = Board.connect(port, sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
            b.watch_registers()  # the heaviest stream: every register access
            t0 = b.time()
            # Meanwhile another client keeps the line busy (echoed messages: bytes both ways),
            # until the server has had to drop messages for the stalled one.
            feeder = Board.connect(port)
            end = time.monotonic() + 120
            dropped = 0
            while time.monotonic() < end and dropped == 0:
                try:
                    feeder.send_text("x" * 2000)
                except ChannelError:
                    time.sleep(0.01)  # the line is full
                states = feeder.request("clients")["clients"]
                dropped = sum(c["dropped"] for c in states if not c["you"])
            self.assertGreater(dropped, 0, "nothing dropped for the stalled client in 120 s")
            t1 = feeder.time()
            feeder.close()
            # Nobody waited for the stalled one: board time went on (how fast is the bench's
            # to measure), and another client is served at once.
            self.assertGreater(t1 - t0, 1_000_000_000, "board time stood still")
            # A blocked server does not answer in 10 s; a slow answer is the host's only where
            # its own delays can account for it: then it is asked again, and after three
            # such answers the case is skipped naming the host.
            excused = []
            for _ in range(3):
                probe = Board.connect(port)
                with HostProbe(tcp=True) as host:  # the channel's own kind of hand-over
                    host.watch(proc.pid)
                    asked = time.monotonic()
                    probe.time()
                    answered = time.monotonic() - asked
                probe.close()
                if answered < 2.0:
                    break
                report = host.report(miss_ms=(answered - 2.0) * 1e3)
                if not report["excuses"]:
                    self.fail("another client answered after %.1f s (host: %s)" % (answered, report["text"]))
                excused.append("after %.1f s; %s" % (answered, report["text"]))
            else:
                self.skipTest("another client answered late on a host that did not keep time, "
                              "three times: %s" % " | ".join(excused))
            self.assertTrue(b.wait_for(lambda: b.missed > 0, 20), "never told what it missed")
            b.close()
        finally:
            stop(proc)


    def test_a_stalled_client_loses_events_never_its_reply(self):
        """Asked while its queue is full, a client that reads slowly gets its reply (an
        event makes room for it) once it reads again."""
        proc, _, port = start("--speed", "max")
        try:
            b = Board.connect(port, sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
            # Small echo events fill the stalled client's queue by their number.
            feeder = Board.connect(port)

            def feed():
                try:
                    feeder.send_text("x" * 20)
                except ChannelError:
                    time.sleep(0.01)  # the line is full

            end = time.monotonic() + 120
            dropped = 0
            while time.monotonic() < end and dropped == 0:
                feed()
                dropped = sum(c["dropped"] for c in feeder.request("clients")["clients"]
                              if not c["you"])
            self.assertGreater(dropped, 0, "nothing dropped for the stalled client in 120 s")
            # Still not reading: the board takes the request with the queue still full.
            b.raw(json.dumps({"op": "status", "id": 1_000_000}))
            for _ in range(20):
                feed()
            self.assertTrue(b.wait_for(lambda: any(m.get("id") == 1_000_000 for m in b.others), 20),
                            "no reply to a request made while the queue was full")
            self.assertGreater(b.missed, 0)
            feeder.close()
            b.close()
        finally:
            stop(proc)


class Refusals(unittest.TestCase):
    def test_a_port_in_use_is_one_line_naming_web_0(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        busy = s.getsockname()[1]
        try:
            r = subprocess.run([VBOARD, "--cpu", CPU, "--web", str(busy), "--for", "1"],
                               capture_output=True, text=True, timeout=60)
        finally:
            s.close()
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn("--web 0", lines[0])
        self.assertIn(str(busy), lines[0])


class Reset(unittest.TestCase):
    def test_reset_restarts_the_firmware(self):
        proc, _, port = start()
        try:
            b = Board.connect(port)
            self.assertEqual(b.hello["reset_refused"], "")
            self.assertEqual(b.transact("RTC C00,2024/02/29 12:00:00\0")[:2], "OK")
            # A second counter well under way, so that one carried over through the reset
            # cannot pass for a fresh one.
            self.assertTrue(b.wait_board(lambda: (b.status["counter"] or 0) >= 3, 5), b.status)
            before = b.clocks()["counter"]
            r = b.reset()
            self.assertIn("system reset at board time", r["text"])
            self.assertEqual(b.clocks()["resets"], 1)
            # The firmware starts over and sets the RTC to 2000/01/01 again.
            self.assertTrue(b.wait_board(lambda: b.status["rtc"]["date"] == "2000/01/01", 3),
                            b.status["rtc"])
            self.assertTrue(b.wait_board(lambda: b.field("USART2", "CR1", "UE") == 1, 3), b.status)
            time.sleep(0.2)
            self.assertEqual(b.transact("RTC C01\0")[:25], "OK : RTC C01 : 2000/01/01")
            # Its statics started again from their initial values: the counter with them.
            after = b.clocks()["counter"]
            self.assertLess(after, before, "the second counter went on through the reset")
            self.assertEqual(b.transact("RTC C01\0")[:25], "OK : RTC C01 : 2000/01/01")
            b.close()
        finally:
            stop(proc)

    def test_a_firmware_stopped_in_a_trap_waits_for_the_reset(self):
        # Without its crystal the firmware ends in Error_Handler after 5 board seconds.
        proc, port = start_without_pty("--no-crystal", "--speed", "10")
        try:
            b = Board.connect(port)
            self.assertTrue(b.wait_board(lambda: b.status["halted"] == "Error_Handler", 7),
                            b.status)
            time.sleep(0.3)
            self.assertIsNone(proc.poll(), "vboard ended with a page that may reset it")
            t = b.reset()["time"]
            s = b.clocks()
            self.assertEqual(s["resets"], 1)
            self.assertIsNone(s["halted"])
            # The firmware runs again, and without the crystal stops again 5 s later.
            self.assertTrue(b.wait_board(lambda: b.status["halted"] == "Error_Handler", 7),
                            b.status)
            self.assertGreaterEqual(b.status["time"], t + 5000 * MS)
            b.close()
        finally:
            stop(proc)


class Trace(unittest.TestCase):
    def test_the_trace_file_names_each_access(self):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vboard_trace_%d.txt" % os.getpid())
        r = subprocess.run([VBOARD, "--cpu", CPU, "--for", "1.5", "--speed", "max",
                            "--trace-registers", "USART2,rtc", "--trace-file", path],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(path) as f:
            lines = f.read().splitlines()
        os.unlink(path)
        self.assertTrue(lines)
        self.assertIn("%d register accesses traced to %s" % (len(lines), path), r.stdout)
        ue = [l for l in lines if " W USART2 CR1 " in l and "UE=0->1" in l]
        self.assertEqual(len(ue), 1, "\n".join(lines[:50]))
        self.assertTrue(all(" USART2 " in l or " RTC " in l for l in lines))
        pc = ue[0].split("] ", 1)[1].split(" ", 1)[0]
        if CPU == "emu":
            self.assertTrue(0x08000000 <= int(pc, 16) < 0x08080000, ue[0])
        else:
            self.assertEqual(pc, "-")


if __name__ == "__main__":
    suite_exit.main(sys.argv[:1] + sys.argv[3:])
