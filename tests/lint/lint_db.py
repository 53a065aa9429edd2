#!/usr/bin/env python3
"""lint checks each file the host build compiles, with the flags it is compiled with: a file
that a unity batch compiles together with others is checked on its own, with the batch's
command (the build's compile database names only the batch). Usage: lint_db.py SRC BUILD"""
import json
import os
import re
import sys


def main():
    src, build = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.join(src, "scripts"))
    import lint  # noqa: E402
    entries = {e["file"]: e for e in lint.load_db(build, src)}
    with open(os.path.join(build, "compile_commands.json")) as f:
        db = json.load(f)
    problems, parts_seen = [], 0
    for batch in db:
        path = os.path.join(batch["directory"], batch["file"])
        if "/Unity/" not in path:
            continue
        with open(path) as f:
            parts = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
        for part in parts:
            part = os.path.normpath(part)
            if not lint.relative(part, src).startswith(lint.ROOTS):
                continue
            parts_seen += 1
            e = entries.get(part)
            if e is None:
                problems.append("%s (in %s) is not checked" % (part, path))
                continue
            args = lint.command_args(e)
            want = [a for a in lint.command_args(lint.without_pch(batch)) if a != batch["file"]]
            if part not in args or [a for a in args if a != part] != want:
                problems.append("%s is not checked with its batch's flags: %s" % (part, args))
    if parts_seen == 0:
        sys.exit("lint_db: no unity batch of the build holds a file lint checks: this build "
                 "shows nothing (the sanitized host build has rtcctl's pty tests in one)")
    if problems:
        sys.exit("\n".join(problems))
    print("ok %d files of unity batches checked with their batch's flags" % parts_seen)


if __name__ == "__main__":
    main()
