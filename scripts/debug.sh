#!/bin/bash
# The chip image under gdb: starts the emulated board with its core held at the reset
# vector, and gdb-multiarch on the image connected to it. The board's own output (the
# USART2 pty, the LED, notices) goes to a log next to the image, so that gdb keeps the
# terminal; USART2 is also reachable under a fixed name.
#
#   scripts/debug.sh VBOARD ELF [GDB ARGS...]
set -euo pipefail

vboard=$1
elf=$2
shift 2
dir=$(dirname "$elf")
log=$dir/debug-vboard.log
pty=$dir/debug-usart2

if [[ ! -f $elf ]]; then
    echo "debug: no image at $elf (make firmware builds it)" >&2
    exit 1
fi

"$vboard" --cpu emu --elf "$elf" --gdb 0 --gdb-wait --pty-link "$pty" >"$log" 2>&1 &
board=$!
trap 'kill "$board" 2>/dev/null; wait "$board" 2>/dev/null || true' EXIT

port=
for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
    [[ -n $port ]] && break
    if ! kill -0 "$board" 2>/dev/null; then
        echo "debug: the board did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.1
done
if [[ -z $port ]]; then
    echo "debug: the board did not open its gdb port; see $log" >&2
    exit 1
fi

echo "debug: board on 127.0.0.1:$port, its output in $log; USART2 at $pty once the firmware runs"
echo "debug: e.g. build/release/tools/rtcctl/rtcctl --port $pty set '2024/02/29 12:00:00'"
gdb-multiarch -q "$elf" -x "$(dirname "$0")/vboard.gdb" -ex "target remote 127.0.0.1:$port" "$@"
