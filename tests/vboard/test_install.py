#!/usr/bin/env python3
"""`make install`'s rule and the rtcctl that vboard's `Try:` line names.

    test_install.py BUILD_DIR

Installs the build's programs into a fresh prefix as `make install PREFIX=...` does
(cmake --install, component programs: vboard and rtcctl, nothing else), then runs vboard
from the build tree and from the prefix, each from another directory, with and without the
prefix on PATH: the command the `Try:` line prints must run as printed from there.
"""

import os
import re
import subprocess
import sys
import tempfile


class Fail(Exception):
    pass


def try_command(vboard, cwd, path):
    env = dict(os.environ, PATH=path)
    out = subprocess.run([vboard, "--for", "1", "--speed", "max"], cwd=cwd, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60).stdout
    m = re.search(r"^Try:    (\S+) --port \S+ sync && (\S+) --port \S+ show$", out, re.M)
    if not m or m.group(1) != m.group(2):
        raise Fail("no Try: line with rtcctl in:\n" + out)
    cmd = m.group(1)
    r = subprocess.run([cmd, "--help"] if "/" in cmd else ["sh", "-c", cmd + " --help"],
                       cwd=cwd, env=env, capture_output=True, text=True)
    if r.returncode != 0 or "rtcctl" not in r.stdout + r.stderr:
        raise Fail("%r from %s did not run (status %d): %s" % (cmd, cwd, r.returncode, r.stderr))
    return cmd


def main():
    build = os.path.abspath(sys.argv[1])
    base_path = os.environ.get("PATH", "/usr/bin:/bin")
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as elsewhere:
        r = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component",
                            "programs"], capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("FAIL: cmake --install: " + r.stdout + r.stderr)
        installed = sorted(os.listdir(os.path.join(prefix, "bin")))
        if installed != ["rtcctl", "vboard"] or sorted(os.listdir(prefix)) != ["bin", "share"]:
            raise SystemExit("FAIL: installed %s" % sorted(os.walk(prefix)))
        bin_dir = os.path.join(prefix, "bin")
        cases = [
            # (vboard, where it is started, PATH, what the Try: line should say)
            (os.path.join(build, "sim/vboard/vboard"), elsewhere, base_path,
             os.path.join(build, "tools/rtcctl/rtcctl")),
            (os.path.join(build, "sim/vboard/vboard"), build, base_path, "tools/rtcctl/rtcctl"),
            (os.path.join(bin_dir, "vboard"), elsewhere, base_path,
             os.path.join(bin_dir, "rtcctl")),
            (os.path.join(bin_dir, "vboard"), prefix, base_path, "bin/rtcctl"),
            (os.path.join(bin_dir, "vboard"), elsewhere, bin_dir + ":" + base_path, "rtcctl"),
        ]
        for vboard, cwd, path, want in cases:
            try:
                got = try_command(vboard, cwd, path)
            except Fail as e:
                print("FAIL %s from %s: %s" % (vboard, cwd, e))
                return 1
            if got != want:
                print("FAIL %s from %s: Try: names %s, not %s" % (vboard, cwd, got, want))
                return 1
    print("ok install")
    return 0


if __name__ == "__main__":
    sys.exit(main())
