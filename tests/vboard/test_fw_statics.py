#!/usr/bin/env python3
"""vboard's link gathers every static of the firmware's host build in one block, which a
system reset on the native CPU sets back to its start-up values: a static left outside it
would keep its value through the reset.

    test_fw_statics.py NM VBOARD FIRMWARE_OBJECT...

NM is the nm of the build's own toolchain (a cross build's objects are another machine's).
"""

import re
import subprocess
import sys

# ARM's and AArch64's ELF mapping symbols ($d before data, $x or $a or $t before code, with
# an optional ".suffix") mark where a section's contents change kind; they name nothing.
MAPPING_SYMBOL = re.compile(r"^\$[adtx](\..*)?$")


def symbols(nm, path):
    out = subprocess.run([nm, "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and not MAPPING_SYMBOL.match(parts[2]):
            yield parts[0], parts[1], parts[2]


def main():
    nm, vboard, objects = sys.argv[1], sys.argv[2], sys.argv[3:]
    statics = set()
    for obj in objects:
        # Data and bss, global or file-local; common symbols too.
        statics.update(name for _, kind, name in symbols(nm, obj) if kind in "bBdDC")
    where = {name: int(addr, 16) for addr, _, name in symbols(nm, vboard)}
    begin, end = where.get("vboard_fw_statics_begin"), where.get("vboard_fw_statics_end")
    if begin is None or end is None or end <= begin:
        print("FAIL: %s has no block of the firmware's statics" % vboard)
        return 1
    outside = sorted(n for n in statics if n in where and not begin <= where[n] < end)
    missing = sorted(n for n in statics if n not in where)
    if outside or missing or len(statics) < 10:
        print("FAIL: outside the block: %s; not found in vboard: %s; %d statics in all"
              % (outside, missing, len(statics)))
        return 1
    print("ok %d firmware statics in the block of %d bytes" % (len(statics), end - begin))
    return 0


if __name__ == "__main__":
    sys.exit(main())
