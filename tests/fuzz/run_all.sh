#!/bin/sh
# Runs every fuzz target of a build at once, each for FUZZ_SECONDS (unset or 0: until
# Ctrl-C), and prints each one's summary when all have ended. Exits non-zero if any found
# a fault; the input that shows it is named in its log.
#   run_all.sh BUILD_DIR/tests/fuzz
set -u
usage="usage: run_all.sh BUILD_DIR/tests/fuzz   (make fuzz runs it)
Runs every fuzz target of the build at once, FUZZ_SECONDS each (unset or 0: until Ctrl-C),
then prints each one's summary; exits non-zero if any found a fault."
case ${1:-} in
-h | --help)
    echo "$usage"
    exit 0
    ;;
'' | -*)
    echo "$usage" >&2
    exit 2
    ;;
esac
dir=$1
list=$dir/fuzz-targets.txt
[ -r "$list" ] || { echo "run_all.sh: no $list: build the target fuzz_targets first" >&2; exit 2; }
seconds=${FUZZ_SECONDS:-0}
# Ctrl-C reaches the fuzzers, which stop and print their stats; this script waits for them.
trap 'echo "stopping..."' INT

pids=""
while read -r name binary args; do
    [ -n "$name" ] || continue
    echo "fuzz: $name, log in $dir/$name.log"
    # shellcheck disable=SC2086
    "$binary" -max_total_time="$seconds" -print_final_stats=1 $args >"$dir/$name.log" 2>&1 &
    pids="$pids $!:$name"
done <"$list"

status=0
for entry in $pids; do
    pid=${entry%%:*}
    name=${entry#*:}
    while :; do
        wait "$pid"
        rc=$?
        kill -0 "$pid" 2>/dev/null || break
    done
    echo "== $name (exit $rc)"
    grep -E '^(Done |stat::|receive path|SUMMARY|artifact_prefix|Test unit written)' "$dir/$name.log"
    # libFuzzer stopped by Ctrl-C exits with 72 (-interrupted_exitcode): not a fault.
    [ "$rc" -eq 0 ] || [ "$rc" -eq 72 ] || [ "$rc" -eq 130 ] || status=1
done
exit $status
