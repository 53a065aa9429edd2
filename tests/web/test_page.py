"""vboard's page in headless Chromium (Selenium), on one CPU (argv: vboard, cpu).

The page loads without console errors; the LED's changes carry the firmware's board times
and reach the page within 50 ms of wall time; a request typed in the monitor gets its reply
shown; a request on the pty shows in the monitor and the analyser decodes the reply; the
register view shows what the models hold; pause, advance, reset and an injected fault work
from the page's own controls."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from host_timing import HostProbe  # noqa: E402
from test_channel import Board, pty_request, start  # noqa: E402
from vboard_proc import stop  # noqa: E402
import suite_exit  # noqa: E402

VBOARD, CPU = sys.argv[1], sys.argv[2]
MS = 1_000_000
LED_LATENCY_MS = 50


def browser():
    opts = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1400,1300", "--no-first-run", "--disable-extensions",
              "--disable-background-networking"):
        opts.add_argument(a)
    opts.binary_location = "/usr/bin/chromium"
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.pty, cls.port = start()
        cls.driver = browser()
        cls.driver.get("http://127.0.0.1:%d/" % cls.port)
        cls.js = cls.driver.execute_script
        cls.until(lambda: cls.js("return window.vboard && window.vboard.status !== null"))
        cls.script = Board.connect(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.script.close()
        cls.driver.quit()
        stop(cls.proc)

    @classmethod
    def until(cls, cond, timeout=10.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            v = cond()
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("%s not met within %.0f s" % (what, timeout))

    def el(self, id_):
        return self.driver.find_element(By.ID, id_)

    def board_time(self):
        return self.js("return window.vboard.status.time")

    def test_0_loads_without_console_errors(self):
        self.until(lambda: self.js("return document.querySelectorAll('.periph').length") >= 10)
        severe = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(severe, [])
        self.assertIn(CPU == "emu" and "emulated" or "native", self.el("cpu").text)

    def test_led_changes_carry_board_times_and_arrive_in_time(self):
        led = self.until(lambda: self.js(
            "const s = window.vboard.signals.PA5; return s.length >= 3 ? s : null"),
            timeout=12, what="three LED changes")
        for (t0, l0), (t1, _) in zip(led, led[1:]):
            want = 1000 * MS if l0 == 1 else 2000 * MS
            self.assertLess(abs((t1 - t0) - want), 2 * MS, led)
        shown = self.js("const s = window.vboard.signals.PA5; return [s[s.length - 1][1],"
                        " document.getElementById('led').className]")
        self.assertEqual(shown[1], "led " + ("on" if shown[0] else "off"), led)
        # Changes the board made while it kept time: what is left is the way to the page.
        # A late change, or none made on time, fails on a host that kept time meanwhile
        # (host_timing.py); on one that did not, the next two changes are measured, and after
        # three such rounds the case is skipped naming the host. Each round measures changes
        # made while its probe ran.
        seen, starved = len(self.js("return window.vboard.ledLatencies")), []
        for _ in range(3):
            # The page hears over TCP (its WebSocket): the probe hands its bytes over TCP too.
            with HostProbe(tcp=True) as probe:
                probe.watch(self.proc.pid)
                self.until(lambda: len(self.js("return window.vboard.ledLatencies")) >= seen + 2,
                           timeout=12, what="two more LED changes measured")
            lat = self.js("return window.vboard.ledLatencies")[seen:]
            seen += len(lat)
            kept = [x["ms"] for x in lat if x["boardLag"] <= 10]
            if kept and max(kept) <= LED_LATENCY_MS:
                print("LED change to page, wall ms:", ["%.1f" % v for v in kept], file=sys.stderr)
                return
            miss = ("an LED change %.1f ms after it was due" % max(kept) if kept else
                    "the board behind the wall clock at every LED change")
            miss_ms = max(kept) - LED_LATENCY_MS if kept else min(x["boardLag"] for x in lat) - 10
            host = probe.report(miss_ms=miss_ms)
            self.assertTrue(host["excuses"], "%s (%s); host: %s" % (miss, lat, host["text"]))
            starved.append("%s; host: %s" % (miss, host["text"]))
        self.skipTest("the host did not keep time in 3 rounds, each one with %s" % " | ".join(starved))

    def monitor_lines(self):
        return self.el("monitor").text.splitlines()

    def test_a_request_typed_in_the_monitor_gets_its_reply_shown(self):
        box = self.el("send-text")
        box.clear()
        box.send_keys("RTC C01")
        self.assertEqual(self.el("ending").get_attribute("value"), "nul")
        self.el("send").click()
        self.until(lambda: any("to the board" in l and "RTC C01\\0" in l
                               for l in self.monitor_lines()), what="the request shown")
        self.until(lambda: any("from the board" in l and "OK : RTC C01 : 20" in l
                               for l in self.monitor_lines()), what="the reply shown")

    def test_a_request_on_the_pty_shows_and_the_analyser_decodes_the_reply(self):
        t0 = self.board_time()
        reply = pty_request(self.pty, b"RTC C02\0")
        self.assertTrue(reply.startswith(b"OK : RTC C02 : "), reply)
        self.until(lambda: any("to the board" in l and "RTC C02\\0" in l
                               for l in self.monitor_lines()), what="the pty's request shown")
        got = self.until(lambda: self.js(
            "const d = window.vboardDecoded('out', arguments[0], arguments[1]);"
            "return d.length >= arguments[2] ? d.map(b => b.b) : null",
            t0, t0 + 5000 * MS, len(reply)), what="the reply decoded")
        self.assertEqual(bytes(got[:len(reply)]), reply)

    def test_register_view_shows_what_the_models_hold(self):
        addr = self.script.addresses[("USART2", "BRR")][0]
        want = self.script.peek(addr)
        row = self.driver.find_element(By.CSS_SELECTOR, 'tr[data-name="USART2 BRR"]')
        self.until(lambda: row.find_elements(By.TAG_NAME, "td")[2].text == "0x%08X" % want,
                   what="USART2 BRR shown as 0x%08X" % want)
        cr1 = self.driver.find_element(By.CSS_SELECTOR, 'tr[data-name="USART2 CR1"]')
        self.assertIn("UE=1", cr1.find_elements(By.TAG_NAME, "td")[3].text)
        moder = self.driver.find_element(By.CSS_SELECTOR, 'tr[data-name="GPIOA MODER"]')
        self.assertIn("MODER5=0x1", moder.find_elements(By.TAG_NAME, "td")[3].text)

    def test_pause_stops_board_time_and_advance_moves_it_exactly(self):
        self.el("pause").click()
        self.until(lambda: self.js("return window.vboard.status.paused"), what="paused")
        t0 = self.board_time()
        time.sleep(0.5)
        self.assertEqual(self.board_time(), t0)
        box = self.el("advance-s")
        box.clear()
        box.send_keys("0.25")
        self.el("advance").click()
        self.until(lambda: self.board_time() == t0 + 250 * MS, what="advanced by 0.25 s")
        self.assertIn("%.6f s" % ((t0 + 250 * MS) / 1e9), self.el("board-time").text)
        self.el("pause").click()
        self.until(lambda: not self.js("return window.vboard.status.paused"), what="resumed")
        self.until(lambda: self.board_time() > t0 + 300 * MS, what="running again")

    def test_reset_from_the_page(self):
        self.assertTrue(self.el("reset").is_enabled(), self.el("reset").get_attribute("title"))
        self.until(lambda: (self.js("return window.vboard.status.counter") or 0) >= 2,
                   timeout=10, what="the second counter under way")
        before = self.js("return window.vboard.status.counter")
        self.el("reset").click()
        self.until(lambda: "system reset at" in self.el("result").text, what="reset reported")
        self.until(lambda: self.js("return window.vboard.status.resets") >= 1)
        # The firmware started over: its counter with it.
        self.assertLess(self.script.clocks()["counter"], before)
        self.until(lambda: self.script.field("USART2", "CR1", "UE") == 1, timeout=10,
                   what="the firmware's port up again")

    def test_z_an_injected_fault_is_recovered_from(self):
        self.driver.find_element(By.CSS_SELECTOR, 'button.inject[data-kind="framing"]').click()
        self.until(lambda: "framing fault on the line" in self.el("result").text)
        self.until(lambda: "injected framing error" in self.el("notices").text)
        time.sleep(0.3)
        self.el("cmd-count").click()
        self.until(lambda: sum("OK : RTC C02 : " in l for l in self.monitor_lines()) >= 1,
                   what="the next request answered")

    def test_vcd_of_the_shown_window(self):
        vcd = self.js("return window.vboardVcd()")
        self.assertIn("$var wire 1 ! PA5 $end", vcd)
        self.assertIn("$timescale 1ns $end", vcd)
        self.assertRegex(vcd, r"#\d+\n[01]!")


if __name__ == "__main__":
    suite_exit.main(sys.argv[:1] + sys.argv[3:])
