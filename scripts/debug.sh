#!/bin/bash
# The chip image under gdb: starts the emulated board with its core held at the reset
# vector, and gdb-multiarch on the image connected to it. The board's own output (the
# USART2 pty, the LED, notices) goes to a log next to the image, so that gdb keeps the
# terminal; USART2 is also reachable under a fixed name.
#
#   scripts/debug.sh VBOARD ELF [GDB ARGS...]
#
# Ctrl-C belongs to gdb alone (it halts the core): on a terminal, gdb runs in a process
# group of its own that holds the terminal, and the board in another, so the terminal's
# SIGINT reaches neither the board nor make. A second session at the same time takes the
# next free names (debug-usart2-2, debug-vboard-2.log, ...), held by a lock while it runs.
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: scripts/debug.sh VBOARD ELF [GDB ARGS...]  (make debug runs it)" >&2
    exit 2
fi
vboard=$1
elf=$2
shift 2
dir=$(dirname "$elf")

if [[ ! -f $elf ]]; then
    echo "debug: no image at $elf (make firmware builds it)" >&2
    exit 1
fi

# The first names no running session holds. The lock's descriptor is inherited by the
# board, so the names stay taken as long as either of them lives.
for n in "" $(seq -f -%g 2 99); do
    exec {lock}>"$dir/debug$n.lock"
    if flock -n "$lock"; then
        break
    fi
    exec {lock}>&-
    lock=
done
if [[ -z ${lock:-} ]]; then
    echo "debug: 99 sessions hold the names in $dir; none is free" >&2
    exit 1
fi
log=$dir/debug-vboard$n.log
pty=$dir/debug-usart2$n

if [[ -t 0 ]]; then
    set -m
fi
# The board reads nothing from the terminal, and ends with this script however it ends.
# The log exists before the board starts: the board's shell opens it only after the fork,
# and the search for the port below may come first.
: >"$log"
setpriv --pdeathsig TERM -- "$vboard" --cpu emu --elf "$elf" --gdb 0 --gdb-wait \
    --pty-link "$pty" </dev/null >"$log" 2>&1 &
board=$!
trap 'kill "$board" 2>/dev/null; wait "$board" 2>/dev/null || true' EXIT
trap 'exit 129' HUP
trap 'exit 143' TERM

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

rtcctl=$(dirname "$vboard")/../../tools/rtcctl/rtcctl
echo "debug: board on 127.0.0.1:$port, its output in $log; USART2 at $pty once the firmware runs"
if [[ -x $rtcctl ]]; then
    echo "debug: e.g. $(realpath --relative-to=. "$rtcctl") --port $pty set '2024/02/29 12:00:00'"
fi
# gdb's exit status is the session's; the board goes with the EXIT trap.
gdb-multiarch -q "$elf" -x "$(dirname "$0")/vboard.gdb" -ex "target remote 127.0.0.1:$port" "$@"
