#!/usr/bin/env python3
"""vboard --cpu emu refuses what is no chip image for this board, with one line that names
the file and says what is wrong with it (and, for a file that is there, where a right one
comes from), and a non-zero exit.
Usage: test_bad_images.py VBOARD FIRMWARE_ELF OBJCOPY"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

PT_LOAD = 1


def vector_table_offset(data):
    """File offset of the segment loaded at the start of flash."""
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    for i in range(phnum):
        p_type, p_offset, _vaddr, p_paddr = struct.unpack_from("<IIII", data, phoff + i * phentsize)
        if p_type == PT_LOAD and p_paddr == 0x08000000:
            return p_offset
    sys.exit("the firmware image has no segment at 0x08000000")


def patched(src, dst, edit):
    data = bytearray(open(src, "rb").read())
    edit(data)
    open(dst, "wb").write(data)


def set_word(data, offset, value):
    struct.pack_into("<I", data, offset, value)


def main():
    vboard, firmware, objcopy = sys.argv[1:4]
    if not os.path.isfile(firmware):
        sys.exit("no chip image at %s: build it with `make firmware`" % firmware)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def path(name):
            return os.path.join(tmp, name)

        open(path("notes.txt"), "w").write("just some text, long enough to hold an ELF header\n" * 4)
        patched(firmware, path("x86.elf"), lambda d: struct.pack_into("<H", d, 18, 3))
        # e_ident's class and byte order: a 64-bit image, and a big-endian one (whatever the
        # host's own programs are).
        patched(firmware, path("elf64.elf"), lambda d: d.__setitem__(4, 2))
        patched(firmware, path("big_endian.elf"), lambda d: d.__setitem__(5, 2))
        vt = vector_table_offset(open(firmware, "rb").read())
        # A part whose stack starts in core-coupled RAM, which this chip does not have.
        patched(firmware, path("ccm_stack.elf"), lambda d: set_word(d, vt, 0x10010000))
        patched(firmware, path("arm_reset.elf"),
                lambda d: set_word(d, vt + 4, struct.unpack_from("<I", d, vt + 4)[0] & ~1))
        # Linked behind a 16 KB boot loader, and for a part with more flash.
        subprocess.run([objcopy, "--change-addresses", "0x4000", firmware, path("offset.elf")],
                       check=True)
        subprocess.run([objcopy, "--change-addresses", "0x100000", firmware, path("big.elf")],
                       check=True)

        cases = [
            # (file, what the line must say)
            (path("missing.elf"), "no such file"),
            (tmp, "not a regular file"),
            (path("notes.txt"), "not an ELF file"),
            (path("elf64.elf"), "not a little-endian ELF32 file"),
            (path("big_endian.elf"), "not a little-endian ELF32 file"),
            (path("x86.elf"), "not an ARM image"),
            (path("ccm_stack.elf"), "initial stack pointer 0x10010000, not in this chip's 128 KB of RAM"),
            (path("arm_reset.elf"), "not a Thumb address in flash"),
            (path("offset.elf"), "no vector table at 0x08000000"),
            (path("big.elf"), "outside this chip's 512 KB of flash"),
        ]
        for image, reason in cases:
            r = subprocess.run([vboard, "--cpu", "emu", "--elf", image, "--for", "1"],
                               capture_output=True, text=True, timeout=30)
            lines = r.stderr.splitlines()
            what = "%s: exit %d, stderr %r" % (os.path.basename(image), r.returncode, r.stderr)
            if r.returncode == 0:
                failures.append(what + ": ran")
            elif len(lines) != 1:
                failures.append(what + ": not one line")
            elif image not in lines[0] or reason not in lines[0]:
                failures.append(what + ": expected the file and %r" % reason)
            elif ("make firmware" in lines[0]) != os.path.isfile(image):
                # Building this repository's image does not bring a file the user named.
                failures.append(what + ": `make firmware` is advice for a file that is there")
            elif "USART2" in r.stdout:
                failures.append(what + ": the board started anyway")

        r = subprocess.run([vboard, "--cpu", "native", "--elf", firmware, "--for", "1"],
                           capture_output=True, text=True, timeout=30)
        if r.returncode == 0 or "--cpu emu" not in r.stderr:
            failures.append("--cpu native --elf: exit %d, %r" % (r.returncode, r.stderr))
    if failures:
        sys.exit("\n".join(failures))
    print("%d bad images refused" % len(cases))


if __name__ == "__main__":
    main()
