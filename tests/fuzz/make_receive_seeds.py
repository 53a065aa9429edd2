#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_receive_path into corpus/fuzz_receive_path/.

An input is the bytes to send, from the front, and the schedule, one byte per step read
from the back (see fuzz_receive_path.cpp for the codes)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fuzz_receive_path")


class Input:
    def __init__(self):
        self.data = bytearray()
        self.schedule = bytearray()  # in the order it is read

    def burst(self, text, first=0x00):
        """Bytes back to back; `first` is the schedule code of the first one."""
        for i, b in enumerate(text):
            self.schedule.append(first if i == 0 else 0x00)
            self.data.append(b)
        return self

    def fine(self, b, us):
        """One byte after a gap of 49 ms + us (a multiple of 8 us)."""
        self.schedule += bytes([0xFF, us // 8])
        self.data.append(b)
        return self

    def fault(self, kind, b, gap_ms=0.0):
        code = {"framing": 0xF4, "noise": 0xF8, "overrun": 0xFC}[kind]
        self.schedule += bytes([code, int(gap_ms * 2)])
        self.data += b
        return self

    def wait(self):
        self.schedule.append(0xFE)
        return self

    def bytes(self):
        return bytes(self.data) + bytes(reversed(self.schedule))


LONG = 0xE5  # 70 ms
SEEDS = {
    "read_rtc": Input().burst(b"RTC C01\0"),
    "read_both": Input().burst(b"RTC C01\0").burst(b"RTC C02\0", LONG),
    "set_then_read": Input().burst(b"RTC C00,2024/02/29 23:59:58\0").wait()
    .burst(b"RTC C01\0").burst(b"RTC C02\0", 0xF3),
    "set_not_a_date": Input().burst(b"RTC C00,2024/0B/29 12:00:00\0").burst(
        b"RTC C00,2100/01/01 00:00:00\0", LONG),
    "set_last_second": Input().burst(b"RTC C00,2099/12/31 23:59:59\0").wait()
    .burst(b"RTC C01\0", 0xF3).burst(b"RTC C02\0", LONG),
    "gaps_about_the_silence": Input().burst(b"ab").fine(ord("c"), 400).fine(ord("d"), 600)
    .fine(ord("e"), 1000).fine(ord("f"), 1200).burst(b"g", 0xC5).burst(b"h", 0xDA),
    "gaps_within": Input().burst(b"RTC C0").burst(b"1", 0xBF).burst(b"\0", 0xB0),
    "framing_in_a_request": Input().burst(b"cut by ").fault("framing", b"#")
    .burst(b"next", LONG),
    "noise_when_idle": Input().fault("noise", b"#", 20).burst(b"after noise", LONG),
    "overrun_in_a_request": Input().burst(b"RTC C0").fault("overrun", b"1\0")
    .burst(b"RTC C02\0", LONG),
    "error_during_a_reply": Input().burst(b"x" * 300).fault("framing", b"#", 60)
    .burst(b"after", 0xE0),
    "two_during_a_reply": Input().burst(b"y" * 600).burst(b"RTC C0", 0xE0)
    .burst(b"1\0", LONG),
    "long_request": Input().burst(bytes(range(256)) * 9),
}

os.makedirs(OUT, exist_ok=True)
for name, seed in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(seed.bytes())
