#!/bin/sh
# Fails, naming the files, when a tracked C or C++ source is not as `make format` leaves it.
# One clang-format for all of them: starting it once a file cost most of the check's time.
set -eu
cd "${1:-$(dirname "$0")/..}"
list=$(mktemp)
trap 'rm -f "$list"' EXIT
git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' >"$list"
count=$(tr -cd '\0' <"$list" | wc -c)
# --dry-run --Werror: a file that would change gets "FILE:LINE:COL: error: code should be
# clang-formatted" and a non-zero status.
if ! out=$(xargs -0 clang-format --dry-run --Werror <"$list" 2>&1); then
    bad=$(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u | tr '\n' ' ')
    if [ -z "$bad" ]; then
        printf '%s\n' "$out" >&2
        echo "clang-format failed" >&2
    else
        echo "not formatted (run make format): $bad" >&2
    fi
    exit 1
fi
echo "$count files formatted"
