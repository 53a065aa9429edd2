#!/bin/sh
# Fails, naming the files, when a tracked C or C++ source is not as `make format` leaves it.
set -eu
cd "${1:-$(dirname "$0")/..}"
files=$(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.c')
bad=""
for f in $files; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
        bad="$bad $f"
    fi
done
if [ -n "$bad" ]; then
    echo "not formatted (run make format):$bad" >&2
    exit 1
fi
echo "$(echo "$files" | wc -w) files formatted"
