#!/usr/bin/env python3
"""vboard as a CI job runs it: a firmware that ends in a trap gives one line with the
handler (and, on the emulated core, the pc; in a fault handler the fault registers and the
faulting instruction), and exit status 3; with --for the board runs to its end first, with
--exit-on-fault or without --for vboard ends at the trap. A run that does not trap exits 0.
Usage: test_traps.py VBOARD FAULT_ELF NM
FAULT_ELF is tests/vboard/fault_program.S built; NM reads its symbols."""
import re
import subprocess
import sys

STOP = r"\[5\.0\d+ s\] trap: the firmware has stopped in Error_Handler \(interrupts masked\)"
EMU_PC = r" at pc 0x[0-9A-F]{8}, lr 0x[0-9A-F]{8}"
ENDS = r"; vboard ends \(exit status 3\)$"
RUNS = r"; the board keeps running \(Ctrl-C to quit; exit status 3\)$"

CASES = [
    # (arguments, exit status, the trap line or None, board time at exit: low, high)
    (["--no-crystal"], 3, STOP + ENDS, 5.0, 5.2),
    (["--cpu", "emu", "--no-crystal"], 3, STOP + EMU_PC + ENDS, 5.0, 5.2),
    (["--no-crystal", "--for", "7"], 3, STOP + RUNS, 7.0, 7.0),
    (["--cpu", "emu", "--no-crystal", "--for", "7"], 3, STOP + EMU_PC + RUNS, 7.0, 7.0),
    (["--no-crystal", "--for", "7", "--exit-on-fault"], 3, STOP + ENDS, 5.0, 5.2),
    (["--cpu", "emu", "--lse-start", "5.5", "--for", "9", "--exit-on-fault"], 3,
     STOP + EMU_PC + ENDS, 5.0, 5.2),
    (["--for", "2", "--exit-on-fault"], 0, None, 2.0, 2.0),
    (["--cpu", "emu", "--for", "2"], 0, None, 2.0, 2.0),
]


def fault_cases(elf, nm):
    """A bus fault in thread mode: HardFault_Handler, the precise bus fault's CFSR and BFAR,
    the forced HardFault, and the load that faulted as the stacked pc."""
    symbols = dict((name, int(addr, 16)) for addr, _, name in
                   (l.split() for l in subprocess.check_output([nm, elf], text=True)
                    .splitlines() if len(l.split()) == 3))
    line = (r"\[0\.\d+ s\] trap: the firmware has stopped in HardFault_Handler at pc 0x%08X "
            r"in exception 3; CFSR 0x00008200 HFSR 0x40000000 MMFAR 0x[0-9A-F]{8} "
            r"BFAR 0x30000000, stacked pc 0x%08X"
            % (symbols["HardFault_Handler"], symbols["bad_load"]))
    image = ["--cpu", "emu", "--elf", elf]
    return [
        (image, 3, line + ENDS, 0.0, 0.2),
        (image + ["--for", "1"], 3, line + RUNS, 1.0, 1.0),
    ]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    vboard = sys.argv[1]
    failures = 0
    for args, status, line, low, high in CASES + fault_cases(sys.argv[2], sys.argv[3]):
        p = subprocess.run([vboard, "--speed", "max"] + args, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=120)
        problems = []
        if p.returncode != status:
            problems.append("exit status %d, not %d" % (p.returncode, status))
        traps = [l for l in p.stdout.splitlines() if "trap:" in l]
        if line is None and traps:
            problems.append("a trap line where none belongs")
        if line is not None and (len(traps) != 1 or not re.search(line, traps[0])):
            problems.append("not one trap line matching /%s/" % line)
        m = re.search(r"stopped at board time (\d+\.\d+) s", p.stdout)
        if not m or not low <= float(m.group(1)) <= high:
            problems.append("board time at exit not within %g..%g s" % (low, high))
        if problems:
            failures += 1
            print("FAIL %s: %s\n%s" % (" ".join(args), "; ".join(problems), p.stdout))
        else:
            print("ok %s" % " ".join(args))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
