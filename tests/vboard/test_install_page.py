#!/usr/bin/env python3
"""`make install` copies the board's page, and the installed vboard serves that copy.

    test_install_page.py BUILD_DIR

Installs the programs into a fresh prefix (cmake --install, component programs), marks the
installed index.html, starts the installed vboard with --web 0 from another directory and
fetches the page: it must be the marked copy, and every file the page loads must be there.
"""

import os
import re
import subprocess
import sys
import tempfile
import urllib.request

MARK = "<!-- installed copy under test -->"


def main():
    build = os.path.abspath(sys.argv[1])
    source_page = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "../../sim/vboard/page")
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as elsewhere:
        r = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component",
                            "programs"], capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("FAIL: cmake --install: " + r.stdout + r.stderr)
        page = os.path.join(prefix, "share/vboard/page")
        want = sorted(os.listdir(source_page))
        got = sorted(os.listdir(page)) if os.path.isdir(page) else []
        if got != want:
            print("FAIL: %s holds %s, not the page's files %s" % (page, got, want))
            return 1
        with open(os.path.join(page, "index.html"), "a") as f:
            f.write(MARK + "\n")
        proc = subprocess.Popen([os.path.join(prefix, "bin/vboard"), "--web", "0", "--for",
                                 "30", "--speed", "1"], cwd=elsewhere, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            port = None
            for line in proc.stdout:
                m = re.match(r"web: the board's page is at http://127.0.0.1:(\d+)/", line)
                if m:
                    port = int(m.group(1))
                    break
            if port is None:
                print("FAIL: the installed vboard printed no page URL")
                return 1
            base = "http://127.0.0.1:%d/" % port
            index = urllib.request.urlopen(base, timeout=10).read().decode()
            if MARK not in index:
                print("FAIL: the installed vboard serves another page than the installed one")
                return 1
            for name in re.findall(r'(?:src|href)="([^":/]+\.(?:js|css))"', index):
                body = urllib.request.urlopen(base + name, timeout=10).read()
                with open(os.path.join(page, name), "rb") as f:
                    if body != f.read():
                        print("FAIL: %s served is not the installed one" % name)
                        return 1
        finally:
            proc.terminate()
            proc.wait(timeout=30)
    print("ok installed page")
    return 0


if __name__ == "__main__":
    sys.exit(main())
