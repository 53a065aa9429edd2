#!/usr/bin/env python3
"""bench.py --only STEPS --readme: only the rows those steps measured change in the README."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

README = """# Board

Text before, with a row-like line: | echo speed | 1 | outside the table |

<!-- bench:begin -->
Measured 2026-01-01 00:00 UTC on a machine, commit aaaaaaa.

**Speed on this host**

| figure | value | target | how |
|---|---:|---|---|
| echo speed | 2.00 x | >= 1x: met | median of 3 runs |
| idle speed | 90 x |  | median of 3 runs |
| bare figure | 7 |  |  |
<!-- bench:end -->

| echo speed | 1 | after the table |
"""


class ReadmeRows(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "README.md")
        with open(self.path, "w") as f:
            f.write(README)

    def tearDown(self):
        self.dir.cleanup()

    def text(self):
        with open(self.path) as f:
            return f.read()

    def test_measured_rows_replaced_with_their_stamp_the_rest_kept(self):
        bench.update_readme_rows(self.path, {
            "echo speed": "| echo speed | 3.10 x | >= 1x: met | median of 5 runs (2.9 to 3.2 x) |",
            "bare figure": "| bare figure | 8 |  |  |",
            "idle speed": "| idle speed | 90 x |  | median of 3 runs |"}, "measured 2026-02-02 12:00 UTC at commit bbbbbbb")
        want = README.replace(
            "| echo speed | 2.00 x | >= 1x: met | median of 3 runs |",
            "| echo speed | 3.10 x | >= 1x: met | median of 5 runs (2.9 to 3.2 x); "
            "measured 2026-02-02 12:00 UTC at commit bbbbbbb |").replace(
            "| bare figure | 7 |  |  |", "| bare figure | 8 |  | measured 2026-02-02 12:00 UTC at commit bbbbbbb |")
        self.assertEqual(self.text(), want)

    def test_a_row_measured_again_keeps_one_stamp_the_latest(self):
        stamp = "measured 2026-02-02 12:00 UTC at commit bbbbbbb"
        row = "| echo speed | 3.10 x | >= 1x: met | median of 5 runs |"
        bench.update_readme_rows(self.path, {"echo speed": row}, stamp)
        bench.update_readme_rows(self.path, {"echo speed": row}, "measured 2026-03-03 13:00 UTC at commit ccccccc")
        self.assertIn(row[:-2] + "; " + stamp + " |", self.text())
        row = row.replace("3.10", "3.20")
        bench.update_readme_rows(self.path, {"echo speed": row}, "measured 2026-03-03 13:00 UTC at commit ccccccc")
        self.assertIn(row[:-2] + "; measured 2026-03-03 13:00 UTC at commit ccccccc |\n", self.text())
        self.assertNotIn("bbbbbbb", self.text())

    def test_a_figure_the_table_lacks_changes_nothing(self):
        with self.assertRaises(SystemExit) as e:
            bench.update_readme_rows(self.path, {
                "echo speed": "| echo speed | 3.10 x |  | new |",
                "new figure": "| new figure | 1 |  | new |"}, "measured now")
        self.assertIn("new figure", str(e.exception))
        self.assertEqual(self.text(), README)


if __name__ == "__main__":
    unittest.main()
