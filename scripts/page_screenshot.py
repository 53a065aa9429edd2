"""A screenshot of the board's page from a real run (make screenshot): vboard with --web,
the page in headless Chromium, the clock set from the host and read back, the register log
on for USART2, the analyser's cursors on the last request and its reply.

    page_screenshot.py VBOARD OUT.png [--cpu native|emu]"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))
sys.argv, argv = sys.argv[:1] + ["-", "native"], sys.argv[1:]  # test_channel reads argv
import test_channel  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from test_page import browser  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vboard")
    ap.add_argument("out")
    ap.add_argument("--cpu", default="native")
    a = ap.parse_args(argv)
    test_channel.VBOARD, test_channel.CPU = a.vboard, a.cpu
    proc, _, port = test_channel.start()
    driver = browser()
    try:
        driver.get("http://127.0.0.1:%d/" % port)
        js = driver.execute_script
        while not js("return window.vboard && window.vboard.status !== null"):
            time.sleep(0.1)
        click = lambda id_: driver.find_element(By.ID, id_).click()  # noqa: E731
        box = driver.find_element(By.ID, "trace-periph")
        box.send_keys("USART2")
        click("trace-on")
        click("cmd-set")
        time.sleep(1.2)
        click("cmd-rtc")
        time.sleep(0.6)
        click("cmd-count")
        time.sleep(2.5)
        reg = driver.find_element(By.ID, "reg-filter")
        reg.send_keys("USART2")
        # Cursors on the last request's first start bit and on its reply's.
        js("const v = window.vboard, b = v.bytes;"
           "const q = b.filter(x => x.d === 'in').slice(-8)[0];"
           "const r = b.filter(x => x.d === 'out' && x.t > q.t)[0];"
           "v.analyser.a = q.t; v.analyser.b = r.t;"
           "document.activeElement.blur(); window.scrollTo(0, 0);")
        time.sleep(0.5)
        driver.save_screenshot(a.out)
        print("page_screenshot: %s" % a.out)
    finally:
        driver.quit()
        test_channel.stop(proc)


if __name__ == "__main__":
    main()
