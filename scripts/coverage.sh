#!/bin/bash
# Line and branch coverage of the host tests over app/, platform/ and tools/: a build of its
# own with --coverage (no sanitizers), the host tests there, then gcovr: tables and a summary
# on the terminal, the pages in DIR/html/index.html. Exits with ctest's status.
# Usage: scripts/coverage.sh [DIR] [JOBS]
set -uo pipefail

usage="usage: scripts/coverage.sh [DIR] [JOBS]
Line and branch coverage of the host tests over app/, platform/ and tools/ (make coverage).
  DIR   the coverage build (default: build/coverage); the pages go to DIR/html/index.html
  JOBS  parallel compile and test jobs (default: the number of CPUs)"
case ${1:-} in
-h | --help)
    echo "$usage"
    exit 0
    ;;
-*)
    echo "coverage: unknown option $1" >&2
    echo "$usage" >&2
    exit 2
    ;;
esac
if [[ $# -gt 2 || ( $# -eq 2 && ! $2 =~ ^[1-9][0-9]*$ ) ]]; then
    echo "coverage: JOBS is a whole number above 0, and nothing follows it" >&2
    echo "$usage" >&2
    exit 2
fi

src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$src/build/coverage}")
jobs=${2:-$(nproc)}

cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=OFF \
    -DCMAKE_CXX_FLAGS="--coverage -O1" -DCMAKE_C_FLAGS="--coverage -O1" \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null || exit 1
cmake --build "$dir" -j"$jobs" || exit 1

# Counts from an earlier run would add up with this one's.
find "$dir" -name '*.gcda' -delete
# Static checks and the fuzz target (a clang build of its own) give no gcov counts.
ctest --test-dir "$dir" -j"$jobs" -E '^lint\.|fuzz' --output-on-failure >"$dir/ctest.log" 2>&1
status=$?
tail -n 3 "$dir/ctest.log"

filters=(--root "$src" --object-directory "$dir"
    --filter "$src/app/" --filter "$src/platform/" --filter "$src/tools/"
    --exclude "$src/tools/rtcctl/tests/"
    --exclude-unreachable-branches --exclude-throw-branches)
# CMake's compiler probes are compiled with the flags too; they are no part of the tree.
find "$dir/CMakeFiles" -path '*CompilerId*' -name '*.gcno' -delete
gcovr "${filters[@]}" -j"$jobs" --json "$dir/coverage.json" || exit 1
rm -rf "$dir/html" && mkdir -p "$dir/html"
gcovr -a "$dir/coverage.json" --root "$src" --html-details "$dir/html/index.html" \
    --html-title "Host tests: coverage of app/, platform/, tools/" || exit 1
echo "== lines by file"
gcovr -a "$dir/coverage.json" --root "$src" --txt
echo "== branches by file"
gcovr -a "$dir/coverage.json" --root "$src" --txt --branches
gcovr -a "$dir/coverage.json" --root "$src" --print-summary --txt /dev/null
echo "HTML report: $dir/html/index.html"
exit $status
