#!/usr/bin/env python3
"""Static checks for `make lint`: clang-tidy (the repo's .clang-tidy) and cppcheck over the
firmware, the virtual board and the tools, each source file once, with the flags it is
built with: the host build's compile_commands.json for everything the host compiles, the
chip build's for the chip-only start-up code and the HW_TARGET side of app/ and platform/.

Prints each finding once (a header seen from many files counts once) and a summary line;
exits 1 on any finding. A suppression is a NOLINT(check) or cppcheck-suppress id at its line,
followed by the reason; one without a named check or without a reason is a finding too.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

ROOTS = ("app/", "platform/", "Core/", "sim/", "tools/")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c")
CPPCHECK_CHECKS = "warning,performance,portability"
DIAG = re.compile(r"^(?P<file>/[^:]+):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error): "
                  r"(?P<text>.*)$")


def relative(path, src):
    return os.path.relpath(path, src)


def load_db(build_dir, src):
    path = os.path.join(build_dir, "compile_commands.json")
    if not os.path.exists(path):
        sys.exit("lint: %s missing; configure the build first (cmake --preset ...)" % path)
    with open(path) as f:
        entries = json.load(f)
    seen, out = set(), []
    for e in (u for entry in entries for u in unity_parts(entry)):
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if f in seen or not relative(f, src).startswith(ROOTS):
            continue
        seen.add(f)
        out.append(without_pch(dict(e, file=f)))
    return out


def unity_parts(entry):
    """A file CMake compiles in place of several (a unity build's unity_N_cxx.cxx, which only
    includes them) as an entry for each of those files, with its flags; any other as it is."""
    f = os.path.join(entry["directory"], entry["file"])
    if not re.search(r"/Unity/unity_[^/]*\.cxx$", f):
        return [entry]
    with open(f) as text:
        parts = re.findall(r'^#include "([^"]+)"', text.read(), re.M)
    out = []
    for part in parts:
        if "command" in entry:
            out.append(dict(entry, file=part, command=entry["command"].replace(entry["file"], part)))
        else:
            out.append(dict(entry, file=part,
                            arguments=[part if a == entry["file"] else a for a in entry["arguments"]]))
    return out


def without_pch(entry):
    """The entry with CMake's precompiled header replaced by the headers it names: the
    analyzer cannot read the compiler's .gch that sits beside it. A "command" stays a string
    (cppcheck reads its quoted macro values only in that form)."""
    args = command_args(entry)
    pch = next((args[i + 1] for i, a in enumerate(args[:-1])
                if a == "-include" and args[i + 1].endswith("cmake_pch.hxx")), None)
    if pch is None:
        return entry
    with open(os.path.join(entry["directory"], pch)) as f:
        headers = re.findall(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', f.read(), re.M)
    instead = " ".join("-include " + h for h in headers)
    if "command" in entry:
        cmd = entry["command"].replace(" -Winvalid-pch", "")
        cmd = cmd.replace("-include " + pch, instead)
        return dict(entry, command=cmd)
    out = []
    for a in args:
        if a == "-Winvalid-pch":
            continue
        if a == pch and out and out[-1] == "-include":
            out.pop()
            for h in headers:
                out += ["-include", h]
            continue
        out.append(a)
    return dict(entry, arguments=out)


# A change to any of these (or to cmake/, the flags) can change a finding anywhere.
LINT_CONFIG = (".clang-tidy", "scripts/lint.py", "CMakeLists.txt", "CMakePresets.json")


def git(src, *args):
    r = subprocess.run(["git", "-C", src, *args], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def change_base(src, ref):
    """The commit the work in `src` started from: the merge base with `ref`, or with the
    branch it tracks, the clone's origin, or main."""
    for r in ([ref] if ref else ["@{upstream}", "origin/HEAD", "main", "origin/main"]):
        out = git(src, "merge-base", "HEAD", r)
        if out:
            return out.strip(), r
    return None, None


def changed_files(src, base):
    """Paths (absolute) that differ from `base`: committed since, not yet committed, untracked."""
    out = git(src, "diff", "--name-only", base) or ""
    out += git(src, "ls-files", "--others", "--exclude-standard") or ""
    return {os.path.normpath(os.path.join(src, p)) for p in out.splitlines() if p}


def dependencies(entry):
    """Every file the compiler read for `entry`, from the depfile the build wrote beside the
    object; None if there is none (the file is then taken as changed)."""
    args = command_args(entry)
    obj = next((args[i + 1] for i, a in enumerate(args[:-1]) if a == "-o"), None)
    if obj is None:
        return None
    try:
        with open(os.path.join(entry["directory"], obj + ".d")) as f:
            text = f.read()
    except OSError:
        return None
    text = text.replace("\\\n", " ")
    deps = set()
    for line in text.splitlines():
        _, _, rest = line.partition(": ")
        for p in rest.split():
            deps.add(os.path.normpath(os.path.join(entry["directory"], p)))
    return deps


def touched(entries, changed):
    out = []
    for e in entries:
        deps = dependencies(e)
        if e["file"] in changed or deps is None or deps & changed:
            out.append(e)
    return out


def write_db(entries, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "compile_commands.json"), "w") as f:
        json.dump(entries, f, indent=1)
    return out_dir


def command_args(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def cross_includes(entry):
    """The cross compiler's own C++ and C library directories, for clang to parse the chip
    sources as the cross compiler sees them (clang's bare-metal driver does not find them)."""
    args = command_args(entry)
    flags = [a for a in args if a.startswith(("-mcpu", "-mthumb", "-mfpu", "-mfloat-abi"))]
    r = subprocess.run([args[0], *flags, "-std=c++20", "-E", "-x", "c++", "-", "-v"],
                       input="", capture_output=True, text=True)
    dirs, inside = [], False
    for line in r.stderr.splitlines():
        if line.startswith("#include <...>"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            d = os.path.normpath(line.strip())
            # The compiler's private headers (stddef.h, arm_acle.h) are GCC's; clang has its own.
            if not re.search(r"/lib/gcc/[^/]+/[^/]+/include(-fixed)?$", d):
                dirs.append(d)
    triple = os.path.basename(args[0]).rsplit("-", 1)[0]
    return ["--target=" + triple, "-nostdinc++"] + ["-isystem" + d for d in dirs]


def blocks(text):
    """Splits clang-tidy output into (first line, whole block) per diagnostic; notes that
    follow a diagnostic belong to it."""
    out, cur = [], None
    for line in text.splitlines():
        m = DIAG.match(line)
        if m:
            if cur:
                out.append(cur)
            cur = [line]
        elif cur is not None:
            if re.match(r"^\d+ warnings? (and \d+ errors? )?generated", line):
                continue
            cur.append(line)
    if cur:
        out.append(cur)
    return [(b[0], "\n".join(b)) for b in out]


def cache_key(entry, extra, config):
    """What clang-tidy sees of a file: its preprocessed text with comments (NOLINT lives in
    comments), the flags and the configuration. None if the file does not preprocess."""
    args = command_args(entry)
    pre, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif not a.startswith("-o"):
            pre.append(a)
    r = subprocess.run(pre + ["-E", "-C"], cwd=entry["directory"], capture_output=True)
    if r.returncode != 0:
        return None
    h = hashlib.sha256(config)
    h.update(json.dumps([args, extra]).encode())
    h.update(r.stdout)
    return h.hexdigest()


def run_tidy(clang_tidy, db_dir, entry, extra, src, cache_dir):
    config = open(os.path.join(src, ".clang-tidy"), "rb").read()
    key = cache_key(entry, extra, config) if cache_dir else None
    cached = os.path.join(cache_dir, key) if key else None
    if cached and os.path.exists(cached):
        return entry["file"], [], 0.0
    cmd = [clang_tidy, "--quiet", "-p", db_dir, "--config-file=" + os.path.join(src, ".clang-tidy"),
           "--extra-arg=-Wno-unknown-warning-option"]
    cmd += ["--extra-arg=" + a for a in extra]
    cmd.append(entry["file"])
    t0 = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True)
    found = blocks(r.stdout)
    if r.returncode != 0 and not found:
        found = [("%s: clang-tidy failed (%d)" % (entry["file"], r.returncode),
                  (r.stdout + r.stderr).strip())]
    if cached and not found:
        # Only clean files are remembered, so a finding shows on every run until fixed.
        os.makedirs(cache_dir, exist_ok=True)
        open(cached, "w").close()
    return entry["file"], found, time.monotonic() - t0


def run_cppcheck(db_dir, jobs, platform, build_dir):
    os.makedirs(build_dir, exist_ok=True)
    cmd = ["cppcheck", "--project=" + os.path.join(db_dir, "compile_commands.json"),
           "--enable=" + CPPCHECK_CHECKS, "--inline-suppr", "--std=c++20", "--quiet",
           "-j%d" % jobs, "--platform=" + platform, "--cppcheck-build-dir=" + build_dir,
           "--suppress=missingIncludeSystem",
           "--template={file}:{line}:{column}: {severity}: {message} [{id}]"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    found = []
    for line in (r.stdout + r.stderr).splitlines():
        if re.match(r"^/.*:\d+:\d+: \w+: ", line):
            found.append((line, line))
    if r.returncode != 0:
        found.append(("cppcheck failed (%d)" % r.returncode, r.stderr.strip()))
    return found


SUPPRESSION = re.compile(r"(NOLINT(?:NEXTLINE|BEGIN|END)?)(\([^)]*\))?(.*)$|"
                         r"cppcheck-suppress\s+(\S+)?(.*)$")


def unexplained_suppressions(files, src):
    """Suppressions must name what they silence and say why."""
    found = []
    for path in sorted(files):
        try:
            with open(path, errors="replace") as f:
                lines = f.readlines()
        except OSError:
            continue
        for n, line in enumerate(lines, 1):
            m = SUPPRESSION.search(line)
            if not m:
                continue
            if m.group(1):
                named, rest = m.group(2), m.group(3)
                if m.group(1) == "NOLINTEND":
                    continue
            else:
                named, rest = m.group(4), m.group(5)
            reason = re.sub(r"^[\s:;/\-]*", "", rest or "")
            # The reason may continue on the comment line above.
            above = lines[n - 2].strip() if n > 1 else ""
            if not named:
                msg = "suppression names no check"
            elif len(reason) < 8 and not above.startswith("//"):
                msg = "suppression gives no reason"
            else:
                continue
            diag = "%s:%d:1: error: %s [lint-suppression]" % (path, n, msg)
            found.append((diag, diag + "\n" + line.rstrip()))
    return found


def main():
    first, _, rest = __doc__.strip().partition("\n\n")
    ap = argparse.ArgumentParser(description=first, epilog=rest,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--src", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    help="the source tree (default: the one this script is in)")
    ap.add_argument("--host", default="build/host", help="host build directory")
    ap.add_argument("--chip", default="build/stm32f446", help="chip build directory")
    ap.add_argument("--out", default="build/lint", help="scratch directory")
    ap.add_argument("-j", "--jobs", type=int, default=min(8, len(os.sched_getaffinity(0))),
                    help="clang-tidy processes (default: the CPUs this process may use, at most 8)")
    ap.add_argument("--clang-tidy", default="clang-tidy-14",
                    help="the clang-tidy program (default: clang-tidy-14)")
    ap.add_argument("--times", action="store_true", help="print the slowest files")
    ap.add_argument("--no-cache", action="store_true",
                    help="check every file, also those found clean before in the same form")
    ap.add_argument("--changed", nargs="?", const="", metavar="REF",
                    help="clang-tidy only on the files that differ from where the work started "
                    "(the merge base with REF; default: the tracked branch, origin, or main) and "
                    "on those that include them; all of them when the lint's configuration or "
                    "the build's changed; cppcheck on the same files, the suppression rule on all")
    a = ap.parse_args()
    src = os.path.abspath(a.src)
    t0 = time.monotonic()

    host = load_db(os.path.join(src, a.host), src)
    chip = load_db(os.path.join(src, a.chip), src)
    host_dir = write_db(host, os.path.join(src, a.out, "host"))
    chip_dir = write_db(chip, os.path.join(src, a.out, "chip"))
    chip_extra = cross_includes(chip[0]) if chip else []

    tidy_host, tidy_chip, scope = host, chip, ""
    if a.changed is not None:
        base, ref = change_base(src, a.changed)
        changed = changed_files(src, base) if base else None
        if changed is None:
            scope = "; no base to compare with, so every file"
        elif any(relative(p, src) in LINT_CONFIG or relative(p, src).startswith("cmake/")
                 for p in changed):
            scope = "; the lint's or the build's configuration changed since %s, so every file" % ref
        else:
            tidy_host, tidy_chip = touched(host, changed), touched(chip, changed)
            scope = ("; clang-tidy only on what changed since %s (%s), `make lint` checks all"
                     % (ref, base[:7]))

    jobs = [(host_dir, e, []) for e in tidy_host] + [(chip_dir, e, chip_extra) for e in tidy_chip]
    # Largest first: the longest file starts at once instead of ending the run alone.
    jobs.sort(key=lambda j: -os.path.getsize(j[1]["file"]))
    findings, times = {}, []
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        cache = None if a.no_cache else os.path.join(src, a.out, "clean")
        futures = [pool.submit(run_tidy, a.clang_tidy, d, e, x, src, cache) for d, e, x in jobs]
        # cppcheck runs alongside on one worker's share, on the same files as clang-tidy.
        if tidy_host is not host:
            host_dir = write_db(tidy_host, os.path.join(src, a.out, "host-changed"))
            chip_dir = write_db(tidy_chip, os.path.join(src, a.out, "chip-changed"))
        cpp = []
        if tidy_host:
            cpp += run_cppcheck(host_dir, 1, "native", os.path.join(src, a.out, "cppcheck-host"))
        if tidy_chip:
            cpp += run_cppcheck(chip_dir, 1, "unix32", os.path.join(src, a.out, "cppcheck-chip"))
        for fut in futures:
            path, found, took = fut.result()
            times.append((took, path))
            for key, text in found:
                findings.setdefault(key, text)
    for key, text in cpp:
        findings.setdefault(key, text)

    files = {e["file"] for e in host + chip}
    for root in ROOTS:
        for dirpath, _, names in os.walk(os.path.join(src, root)):
            files.update(os.path.join(dirpath, n) for n in names if n.endswith(SOURCE_SUFFIXES))
    for key, text in unexplained_suppressions(files, src):
        findings.setdefault(key, text)

    for key in sorted(findings):
        print(findings[key].replace(src + "/", ""))
    if a.times:
        for took, path in sorted(times, reverse=True)[:10]:
            print("%6.1f s  %s" % (took, relative(path, src)))
    print("lint: %d findings (clang-tidy and cppcheck on %d host and %d chip files%s) in %.0f s"
          % (len(findings), len(tidy_host), len(tidy_chip), scope, time.monotonic() - t0))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
