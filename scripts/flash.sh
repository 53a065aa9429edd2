#!/bin/bash
# Writes the firmware image to a board on an ST-LINK: st-flash if present, else openocd.
# Usage: scripts/flash.sh [firmware.bin] [firmware.elf]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/stm32f446/firmware.bin}
elf=${2:-${bin%.bin}.elf}
flash_base=0x08000000

if [[ ! -f $bin || ! -f $elf ]]; then
    echo "flash: no firmware image at $bin; build it first (make firmware)" >&2
    exit 2
fi

if command -v st-flash >/dev/null; then
    if command -v st-info >/dev/null && st-info --probe 2>/dev/null | grep -q '^Found 0 '; then
        echo "flash: no ST-LINK found (st-info --probe); is the board plugged in?" >&2
        exit 3
    fi
    if ! st-flash --reset write "$bin" "$flash_base"; then
        echo "flash: st-flash could not write the board (no board, or it did not answer)" >&2
        exit 3
    fi
    exit 0
fi

if command -v openocd >/dev/null; then
    if ! openocd -f interface/stlink.cfg -f target/stm32f4x.cfg \
        -c "program $elf verify reset exit"; then
        echo "flash: openocd could not write the board (no ST-LINK or no board found)" >&2
        exit 3
    fi
    exit 0
fi

echo "flash: no flashing tool found; install stlink-tools (st-flash) or openocd" >&2
exit 4
