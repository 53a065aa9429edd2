#!/usr/bin/env python3
"""The board's serial protocol checked from the far end of its USART2 line: a flashed
STM32F446RE board (its ST-LINK's virtual serial port) or anything that stands in for one.
Only what a 115200 baud line shows is used: bytes, their order, the host's clock.

Usage: wire_suite.py --port PORT [--rtcctl PATH] [--fresh] [-v]
"""
import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_timing import HostProbe  # noqa: E402

try:
    import serial
except ImportError:  # said after the command line is read, so that --help works without it
    serial = None

BAUD = 115200
BYTE_S = 10 / BAUD  # 8N1: ten bit times a byte
SILENCE_S = 0.050  # a request ends after this much silence on the line
SPLIT_S = 0.150  # a pause that surely ends a request, with room for a USB serial bridge
JOIN_S = 0.015  # a pause that surely does not
READY_LIMIT_S = 15.0
REPLY_LIMIT_S = 2.0

GET_RTC = b"RTC C01\x00"
GET_COUNTER = b"RTC C02\x00"
SET_OK = b"OK : RTC C00 : Set RTC OK"
SET_NG = b"NG : RTC C00 : Parameter Error"
READING = re.compile(rb"OK : RTC (C01|C02) : (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)")

CONFIG = argparse.Namespace(port=None, rtcctl=None, fresh=False)


def set_request(text):
    return b"RTC C00," + text.encode() + b"\x00"


class Line:
    """The host's end of the board's serial line."""

    def __init__(self, port):
        self.port = serial.Serial(port, BAUD, timeout=0.02, exclusive=True)
        self.port.reset_input_buffer()

    def close(self):
        self.port.close()

    def send(self, data):
        self.port.write(data)
        self.port.flush()

    def collect(self, want=None, limit=REPLY_LIMIT_S, quiet=0.25):
        """Bytes until `want` of them have come, or nothing has come for `quiet` seconds
        after the first one, or `limit` seconds have gone by."""
        got = b""
        deadline = time.monotonic() + limit
        last = None
        while time.monotonic() < deadline:
            chunk = self.port.read(4096)
            now = time.monotonic()
            if chunk:
                got += chunk
                last = now
                if want is not None and len(got) >= want:
                    break
            elif last is not None and now - last >= quiet:
                break
        return got

    def exchange(self, request, want=None, limit=REPLY_LIMIT_S):
        """One request and its whole reply. Stray bytes that follow the expected length
        within a little more than a request's silence are part of what is returned."""
        self.port.reset_input_buffer()
        self.sent_at = time.time()
        self.send(request)
        reply = self.collect(want, limit + len(request) * BYTE_S)
        if want is not None and len(reply) >= want:
            reply += self.collect(None, SILENCE_S * 3, quiet=SILENCE_S * 3)
        return reply

    def reading(self, request):
        reply = self.exchange(request, 34)
        m = READING.fullmatch(reply)
        if not m:
            raise AssertionError("%r: no 34-byte reading, got %r" % (request, reply))
        return datetime.datetime(*(int(g) for g in m.groups()[1:]))

    def rtc(self):
        return self.reading(GET_RTC)

    def counter(self):
        return self.reading(GET_COUNTER)

    def set(self, text):
        reply = self.exchange(set_request(text), len(SET_OK))
        if reply != SET_OK:
            raise AssertionError("set %s: got %r" % (text, reply))


def wait_until_ready(port):
    """A board fresh from reset listens only once its clocks are up; requests before that
    are lost. Asks for the RTC until a reading comes back."""
    deadline = time.monotonic() + READY_LIMIT_S
    last = b""
    while time.monotonic() < deadline:
        try:
            line = Line(port)
        except serial.SerialException as e:
            last = str(e).encode()
            time.sleep(0.2)
            continue
        try:
            last = line.exchange(GET_RTC, 34, limit=0.5)
            if READING.fullmatch(last):
                return
        finally:
            line.close()
        time.sleep(SPLIT_S)
    sys.exit("wire: %s gave no RTC reading within %.0f s (last: %r)" %
             (port, READY_LIMIT_S, last))


class OnLine(unittest.TestCase):
    def setUp(self):
        self.line = Line(CONFIG.port)
        time.sleep(SPLIT_S)  # whatever the last test sent has ended as a request

    def tearDown(self):
        self.line.close()

    def assertNear(self, shown, expected, slack_s=1):
        self.assertLessEqual(abs((shown - expected).total_seconds()), slack_s,
                             "board shows %s, expected %s" % (shown, expected))


class A_FreshFromReset(OnLine):
    """Runs first: the start-up state, before any test sets the clocks."""

    def setUp(self):
        if not CONFIG.fresh:
            self.skipTest("needs a board fresh from reset: run with FLASH=1 "
                          "(make test-board flashes it first), or --fresh right after a reset")
        super().setUp()

    def test_both_clocks_start_at_2000_and_agree(self):
        start = datetime.datetime(2000, 1, 1)
        rtc = self.line.rtc()
        counter = self.line.counter()
        self.assertGreaterEqual(rtc, start)
        self.assertLess(rtc, start + datetime.timedelta(minutes=2),
                        "%s: not the start-up date; was the board reset?" % rtc)
        self.assertNear(counter, rtc)


class Echo(OnLine):
    def test_what_is_no_command_comes_back_unchanged(self):
        cases = [
            b"hello, board",
            b"a\r\nb\x00c",  # line ends and zeros are data
            bytes(range(1, 256)),
            b"rtc c01\x00",  # commands are upper case
            b"RTC  C01\x00",  # with one space
            b"RTC C01\r\n",  # a line end where the 0 byte goes
            b"RTC C03\x00",
            set_request("2024/01/01 10:00:00")[:-1] + b"\r\n",
        ]
        for request in cases:
            with self.subTest(request=request):
                self.assertEqual(self.line.exchange(request, len(request)), request)
                time.sleep(SPLIT_S)

    def test_a_full_buffer_comes_back_in_order(self):
        # 2048 bytes, the most one request holds: a counting pattern, so a lost or
        # repeated byte shows where it happened.
        request = bytes((i * 7 + i // 256) % 251 + 1 for i in range(2048))
        reply = self.line.exchange(request, len(request), limit=2 * len(request) * BYTE_S + 1)
        self.assertEqual(len(reply), len(request))
        first_bad = next((i for i, (a, b) in enumerate(zip(reply, request)) if a != b), None)
        self.assertIsNone(first_bad, "reply differs from byte %s on" % first_bad)

    def test_bytes_past_2048_are_dropped(self):
        request = bytes(i % 200 + 1 for i in range(2100))
        reply = self.line.exchange(request, 2048, limit=2 * len(request) * BYTE_S + 1)
        self.assertEqual(reply, request[:2048])


class CommandForms(OnLine):
    """What makes a request a command, as the README's protocol section says: the command's
    text at the start, then the end of the request or a 0 byte; a set's text is the 19
    bytes after the comma, whatever they are."""

    def test_a_command_is_its_text_then_the_end_or_a_0_byte(self):
        date = b"RTC C00,2024/02/29 12:00:00"
        cases = [
            # (request, what answers it: a reading of C01 or C02, a set's reply, or an echo)
            (b"RTC C01", "C01"),
            (b"RTC C01\x00x", "C01"),
            (b"RTC C01\x00\x00", "C01"),
            (b"RTC C02", "C02"),
            (b"RTC C02\x00RTC C01\x00", "C02"),  # the first command only
            (b"RTC C01x", "echo"),
            (b" RTC C01\x00", "echo"),
            (b"RTC C0", "echo"),
            (date, SET_OK),
            (date + b"\x00\x00", SET_OK),
            (date + b"\x00junk", SET_OK),
            (date + b"1\x00", "echo"),  # 20 characters
            (date[:-1] + b"\x00", SET_NG),  # 18 and the 0 byte in the last digit's place
            (date[:-1], "echo"),
            (b"RTC C00,", "echo"),
        ]
        for request, answer in cases:
            with self.subTest(request=request):
                if answer == "echo":
                    self.assertEqual(self.line.exchange(request, len(request)), request)
                elif isinstance(answer, bytes):
                    self.assertEqual(self.line.exchange(request, len(answer)), answer)
                else:
                    reply = self.line.exchange(request, 34)
                    m = READING.fullmatch(reply)
                    self.assertTrue(m and m.group(1).decode() == answer,
                                    "%r: expected a reading of %s, got %r" % (request, answer,
                                                                             reply))
                time.sleep(SPLIT_S)


class Framing(OnLine):
    def test_a_short_pause_continues_the_request(self):
        # Split, the two halves would come back as two echoes: "RTC C0", then "2\0".
        # A pause the host itself stretched past 30 ms proves nothing and is tried again.
        gaps = []
        for _ in range(5):
            self.line.port.reset_input_buffer()
            self.line.send(b"RTC C0")
            sent = time.monotonic()
            time.sleep(JOIN_S)
            gap = time.monotonic() - sent
            self.line.send(b"2\x00")
            reply = self.line.collect(34)
            if gap < 0.030:
                self.assertRegex(reply, READING, "one request, the counter reading")
                return
            gaps.append(gap)
            time.sleep(SPLIT_S)
        self.skipTest("this host never paused under 30 ms (%s ms)" %
                      ", ".join("%.0f" % (g * 1000) for g in gaps))

    def test_a_long_pause_ends_the_request(self):
        self.line.port.reset_input_buffer()
        self.line.send(b"hello")
        self.assertEqual(self.line.collect(5, quiet=SPLIT_S), b"hello")
        self.line.send(b"board")
        self.assertEqual(self.line.collect(5), b"board")

    def test_commands_one_after_another_each_get_their_reply(self):
        for request in [GET_RTC, GET_COUNTER, b"x", GET_RTC]:
            with self.subTest(request=request):
                reply = self.line.exchange(request, 34 if len(request) > 1 else 1)
                if request == b"x":
                    self.assertEqual(reply, b"x")
                else:
                    self.assertRegex(reply, READING)
                    self.assertEqual(len(reply), 34, "a reading is 34 bytes, no 0 after it")
                time.sleep(SPLIT_S)


class Clocks(OnLine):
    def test_set_then_read_both(self):
        self.assertEqual(self.line.exchange(set_request("2031/05/06 07:08:09"), 25), SET_OK)
        when = datetime.datetime(2031, 5, 6, 7, 8, 9)
        time.sleep(SPLIT_S)
        self.assertNear(self.line.rtc(), when)
        time.sleep(SPLIT_S)
        self.assertNear(self.line.counter(), when)

    def test_the_bytes_after_the_zero_are_ignored(self):
        self.line.set("2030/01/02 03:04:05")
        time.sleep(SPLIT_S)
        reply = self.line.exchange(GET_COUNTER + b"trailing", 34)
        self.assertRegex(reply, READING)
        self.assertEqual(reply[:17], b"OK : RTC C02 : 20")

    def test_refused_sets_change_neither_clock(self):
        self.line.set("2040/01/01 00:00:00")
        set_at = time.monotonic()
        refused = [
            "2040/13/01 00:00:00",
            "2040/04/31 00:00:00",
            "2023/02/29 00:00:00",
            "2040/01/01 24:00:00",
            "2040/01/01 00:60:00",
            "2100/01/01 00:00:00",
            "1999/12/31 23:59:59",
            "2040/01/0x 00:00:00",
        ]
        for text in refused:
            with self.subTest(text=text):
                time.sleep(SPLIT_S)
                self.assertEqual(self.line.exchange(set_request(text), len(SET_NG)), SET_NG)
        elapsed = datetime.timedelta(seconds=time.monotonic() - set_at)
        time.sleep(SPLIT_S)
        self.assertNear(self.line.rtc(), datetime.datetime(2040, 1, 1) + elapsed)
        time.sleep(SPLIT_S)
        self.assertNear(self.line.counter(), datetime.datetime(2040, 1, 1) + elapsed)

    def assertBothCountThrough(self, start, after, day):
        """Both clocks set to `start`, 3.2 s later they read about `after` plus the time
        past those 3.2 s, on `day`."""
        self.line.set(start)
        t0 = time.monotonic()
        time.sleep(3.2)
        elapsed = datetime.timedelta(seconds=time.monotonic() - t0 - 3.2)
        rtc = self.line.rtc()
        time.sleep(SPLIT_S)
        counter = self.line.counter()
        self.assertNear(rtc, after + elapsed)
        self.assertEqual(rtc.date(), day)
        self.assertNear(counter, rtc)
        self.assertEqual(counter.date(), day)

    def test_both_count_seconds_through_a_leap_day(self):
        self.assertBothCountThrough("2024/02/28 23:59:58",
                                    datetime.datetime(2024, 2, 29, 0, 0, 1, 200000),
                                    datetime.date(2024, 2, 29))

    def test_both_roll_over_to_2000_after_2099(self):
        # The RTC keeps two year digits; the counter rolls over with it.
        self.assertBothCountThrough("2099/12/31 23:59:58",
                                    datetime.datetime(2000, 1, 1, 0, 0, 1, 200000),
                                    datetime.date(2000, 1, 1))


class Rtcctl(unittest.TestCase):
    """The host client end to end on the same port."""

    def setUp(self):
        if not CONFIG.rtcctl:
            self.skipTest("no rtcctl given (--rtcctl)")
        time.sleep(SPLIT_S)

    def run_rtcctl(self, *args):
        env = dict(os.environ, RTCCTL_PORT="")
        r = subprocess.run([CONFIG.rtcctl, "--port", CONFIG.port, *args], env=env,
                           capture_output=True, text=True, timeout=60)
        self.last = "rtcctl %s: exit %d\nstdout: %s\nstderr: %s" % (
            " ".join(args), r.returncode, r.stdout, r.stderr)
        return r

    def assertExit(self, r, code):
        self.assertEqual(r.returncode, code, self.last)

    def test_set_then_get_and_counter(self):
        self.assertExit(self.run_rtcctl("set", "2031/05/06 07:08:09"), 0)
        for cmd in ["get", "counter"]:
            r = self.run_rtcctl(cmd)
            self.assertExit(r, 0)
            self.assertRegex(r.stdout, r"^2031/05/06 07:08:(09|1[0-9])\n$")

    def test_sync_puts_the_board_within_40ms_of_the_host(self):
        # 40 ms is what a loaded host can spend on one byte's way through its kernel: a try
        # that misses while the host itself did not keep time (host_timing.py: its own
        # hand-overs, its CPU pressure) is made again, and with no try judged the test is
        # skipped, naming the host. A miss on a host that kept time fails.
        excused = []
        for _ in range(3):
            with HostProbe() as probe:
                miss = self.sync_and_read_at_second_edges()
            if miss is None:
                return
            host = probe.report()
            if host["kept"]:
                self.fail("%s; host: %s" % (miss, host["text"]))
            excused.append("%s; host: %s" % (miss, host["text"]))
        self.skipTest("the host did not keep time in any of %d tries: %s"
                      % (len(excused), " | ".join(excused)))

    def sync_and_read_at_second_edges(self):
        """None if the board showed the host's second both times, else what it showed."""
        self.assertExit(self.run_rtcctl("sync"), 0)
        # The RTC shows whole seconds. A request ends, and the board reads its RTC, one
        # silence after its last byte: read it 40 ms after a host second and 40 ms before
        # the next one; it shows the first second both times only if within 40 ms. A read
        # the host sent more than 10 ms late proves nothing and is tried again.
        line = Line(CONFIG.port)
        try:
            lead = SILENCE_S + len(GET_RTC) * BYTE_S
            for offset in (0.040, 0.960):
                late = []
                for _ in range(5):
                    second = int(time.time()) + 1
                    if second + offset - lead - time.time() < 0.2:
                        second += 1
                    time.sleep(second + offset - lead - time.time())
                    shown = line.rtc()
                    acted = line.sent_at + lead - second
                    if abs(acted - offset) <= 0.010:
                        expected = datetime.datetime.fromtimestamp(
                            second, datetime.timezone.utc).replace(tzinfo=None)
                        if shown != expected:
                            return "read at host second + %.3f s: the board showed %s, not %s" % (
                                acted, shown, expected)
                        break
                    late.append(acted - offset)
                    time.sleep(SPLIT_S)
                else:
                    self.skipTest("this host never sent a read within 10 ms of its time "
                                  "(%s ms late)" % ", ".join("%.0f" % (d * 1000) for d in late))
                time.sleep(SPLIT_S)
        finally:
            line.close()
        return None

    def test_show_after_sync_agrees_with_the_host(self):
        self.assertExit(self.run_rtcctl("sync"), 0)
        r = self.run_rtcctl("--json", "show")
        self.assertExit(r, 0)
        shown = json.loads(r.stdout)
        self.assertEqual(shown["rtc_diff"], 0, r.stdout)
        # The counter follows the wake-up interrupt, whose phase a set need not restart.
        self.assertIn(shown["counter_diff"], (-1, 0, 1), r.stdout)

    def test_send_prints_the_echo(self):
        r = self.run_rtcctl("send", "hello board")
        self.assertExit(r, 0)
        self.assertEqual(r.stdout, "hello board\\0\n")

    def test_refusals_leave_the_clock_alone(self):
        self.assertExit(self.run_rtcctl("set", "2040/01/01 00:00:00"), 0)
        self.assertExit(self.run_rtcctl("set", "2040/04/31 00:00:00"), 8)  # never sent
        r = self.run_rtcctl("send", "RTC C00,2040/13/01 00:00:00")
        self.assertExit(r, 7)  # the board's NG
        self.assertEqual(r.stdout, "NG : RTC C00 : Parameter Error\n")
        r = self.run_rtcctl("get")
        self.assertExit(r, 0)
        self.assertRegex(r.stdout, r"^2040/01/01 00:00:0[0-9]\n$")


def suite():
    loader = unittest.TestLoader()
    s = unittest.TestSuite()
    for case in [A_FreshFromReset, Echo, CommandForms, Framing, Clocks, Rtcctl]:
        s.addTests(loader.loadTestsFromTestCase(case))
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.strip().partition("\n\n")[0])
    ap.add_argument("--port", required=True,
                    help="the board's serial port (/dev/ttyACM0, or vboard's pty)")
    ap.add_argument("--rtcctl", metavar="PATH",
                    help="the rtcctl program, for its end-to-end tests (skipped without it)")
    ap.add_argument("--fresh", action="store_true",
                    help="the board was reset just now (flashed, or started): enables the "
                         "tests of the start-up state, skipped otherwise")
    ap.add_argument("-v", "--verbose", action="store_true", help="name each test as it runs")
    args = ap.parse_args()
    if serial is None:
        sys.exit("wire: pyserial is missing: sudo apt-get install python3-serial "
                 "(scripts/deps.sh installs it)")
    CONFIG.port, CONFIG.rtcctl, CONFIG.fresh = args.port, args.rtcctl, args.fresh
    if not os.path.exists(args.port):
        sys.exit("wire: no serial port at %s" % args.port)
    if not os.access(args.port, os.R_OK | os.W_OK):
        sys.exit("wire: no permission to use %s: join the group that owns it (ls -l %s; "
                 "usually dialout: sudo usermod -aG dialout $USER, then log in again)"
                 % (args.port, args.port))
    if args.rtcctl and not os.access(args.rtcctl, os.X_OK):
        sys.exit("wire: rtcctl not found at %s (build it: make host)" % args.rtcctl)
    wait_until_ready(args.port)
    print("wire: board on %s answers; %s" %
          (args.port, "fresh from reset" if args.fresh else "not known to be fresh"))
    sys.stdout.flush()
    result = unittest.TextTestRunner(verbosity=2 if args.verbose else 1).run(suite())
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
