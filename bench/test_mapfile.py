#!/usr/bin/env python3
"""The bench's map-file breakdown and static stack walk, against small fixtures."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mapfile  # noqa: E402
import stack_static  # noqa: E402


def fixture(name):
    with open(os.path.join(HERE, "fixtures", name)) as f:
        return f.read()


class MapBreakdown(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        text = fixture("small.map")
        cls.map = mapfile.MapFile(text)
        # What nm reports for the merged code: two functions in one ltrans .text.
        image = [(0x08000082, 0x3e, "main"), (0x080000C0, 0x40, "serial_send(unsigned char*)")]
        cls.rows, cls.totals = cls.map.breakdown(
            symbols=lambda lo, hi: [s for s in image if lo <= s[0] < hi],
            locate=lambda addr: None,  # no debug line table: the cross reference decides
            demangle=mapfile.batch_demangler(text))
        cls.by = {r["unit"]: r for r in cls.rows}

    def test_totals_are_flash_ram_and_the_reserve(self):
        # .isr_vector + .text + .rodata + the load image of .data; .bss takes no flash.
        self.assertEqual(self.totals, {"flash": 0x10 + 0x100 + 0x14 + 0x8, "ram": 0x8 + 0x808, "reserve": 0x600})

    def test_every_byte_is_in_some_row(self):
        self.assertEqual(sum(r["flash"] for r in self.rows), self.totals["flash"])
        self.assertEqual(sum(r["ram"] for r in self.rows), self.totals["ram"])

    def test_rows(self):
        cases = [
            # unit, flash, RAM
            ("Core/start.cpp", 16, 0),
            ("libgcc.a", 64, 0),
            ("platform/clock.cpp", 48, 0),         # section name on its own line
            ("app/main.cpp", 62, 4),               # up to the next symbol; a C static local
            ("app/serial.cpp", 64 + 16 + 4, 4 + 0x800),  # code, a C++ static local, .data, .bss
            ("libc_nano.a", 4, 4),
            ("alignment padding", 18, 4),
            ("after LTO, owner unknown", 4, 0),    # merged string constants
        ]
        for unit, flash, ram in cases:
            with self.subTest(unit=unit):
                self.assertIn(unit, self.by)
                self.assertEqual((self.by[unit]["flash"], self.by[unit]["ram"]), (flash, ram))
        self.assertEqual(len(self.rows), len(cases))
        self.assertEqual(self.by["libgcc.a"]["members"], ["_udivmoddi4.o"])

    def test_cross_reference_names_the_defining_object_not_the_ltrans_one(self):
        self.assertEqual(self.map.definer["clock_setup()"], "CMakeFiles/firmware.dir/platform/clock.cpp.obj")
        self.assertEqual(self.map.definer["serial_send(unsigned char*)"],
                         "CMakeFiles/firmware.dir/app/serial.cpp.obj")

    def test_the_debug_line_table_places_merged_code_before_the_cross_reference(self):
        text = fixture("small.map")
        image = [(0x08000082, 0x3e, "main"), (0x080000C0, 0x40, "serial_send(unsigned char*)")]
        rows, _ = self.map.breakdown(
            symbols=lambda lo, hi: [s for s in image if lo <= s[0] < hi],
            locate=lambda addr: "platform/inlined.hpp" if addr == 0x080000C0 else None,
            demangle=mapfile.batch_demangler(text))
        by = {r["unit"]: r for r in rows}
        self.assertEqual(by["platform/inlined.hpp"]["flash"], 0x40)
        self.assertEqual(by["app/serial.cpp"]["flash"], 16 + 4)  # its constant and .data stay

    def test_without_image_symbols_a_merged_section_goes_to_its_first_symbol(self):
        rows, totals = self.map.breakdown(demangle=mapfile.batch_demangler(fixture("small.map")))
        by = {r["unit"]: r for r in rows}
        self.assertEqual(by["app/main.cpp"]["flash"], 0x7E)
        self.assertEqual(sum(r["flash"] for r in rows), totals["flash"])


class StaticStack(unittest.TestCase):
    def setUp(self):
        self.g = stack_static.CallGraph()
        self.g.read(fixture("small.ci"))

    def test_deepest_path_adds_the_frames_and_names_library_calls(self):
        n, path, outside, recursion = self.g.deepest(self.g.find("main"))
        self.assertEqual(n, 16 + 40 + 24)
        self.assertEqual(stack_static.readable(self.g, path), ["main", "step", "loop"])
        self.assertEqual(outside, ["snprintf"])
        self.assertTrue(recursion)

    def test_a_leaf_handler(self):
        self.assertEqual(self.g.deepest(self.g.find("SysTick_Handler"))[:2], (0, ["SysTick_Handler"]))
        self.assertIsNone(self.g.find("RTC_WKUP_IRQHandler"))

    def test_a_weak_default_counts_with_the_strong_definition_that_replaces_it(self):
        n, path, _, _ = self.g.deepest(self.g.find("USART2_IRQHandler"))
        self.assertEqual((n, path), (8 + 64, ["USART2_IRQHandler", "_Z4hookv"]))


if __name__ == "__main__":
    unittest.main()


class ImageStackWalk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = stack_static.ImageGraph(fixture("small.dis"))

    def test_frames_from_the_prologue(self):
        cases = [
            ("main", 6 * 4 + 16),                 # stmdb sp!, then sub sp
            ("format(char*)", 2 * 4 + 2 * 8 + 72),  # push, vpush of two d registers, sub.w
            ("(anonymous namespace)::wait() [clone .constprop.0]", 0),
            ("_printf_common", 4 * 4),
            ("__ssputs_r", 8 * 4),
        ]
        for name, frame in cases:
            self.assertEqual(self.g.frame[name], frame, name)

    def test_deepest_path_follows_calls_tail_calls_and_the_print_pointer(self):
        n, path, unknown = self.g.deepest("main")
        # main > format (bl) > _printf_common (b.w) > __ssputs_r (through the pointer); the
        # call back into main is recursion and adds nothing; a branch inside main is no call.
        self.assertEqual(path, ["main", "format(char*)", "_printf_common", "__ssputs_r"])
        self.assertEqual(n, 40 + 96 + 16 + 32)
        self.assertEqual(unknown, ["format(char*)"])  # its blx r3 goes nowhere known

    def test_plain_names(self):
        self.assertEqual(stack_static.plain_name("(anonymous namespace)::wait() [clone .constprop.0]"), "wait")
        self.assertEqual(stack_static.plain_name("hw::modify(unsigned long, unsigned long)"), "hw::modify")
        self.assertEqual(stack_static.plain_name("_printf_common"), "_printf_common")
