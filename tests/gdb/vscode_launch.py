#!/usr/bin/env python3
"""The VS Code debug configuration in .vscode/ as the editor would run it: both files are
JSON with comments; the launch configuration's program, debugger and server address match
what `make debug` uses and what its pre-launch task starts; the task's board announces
itself as the task's patterns expect; and gdb-multiarch, given the configuration's steps in
batch mode, attaches to that board with the core held at the reset vector.

    vscode_launch.py SOURCE_DIR VBOARD

VBOARD stands in for the task's board program (the test's build, not build/release). The
task's fixed port would collide with a debug session or another test on the same machine,
so the board is started on a free port instead; everything else is the task's command.
"""

import json
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time


class Fail(Exception):
    pass


def jsonc(path):
    """A VS Code settings file: JSON with // and /* */ comments and trailing commas."""
    text = open(path, encoding="utf-8").read()
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '"':
            m = re.compile(r'"(?:[^"\\]|\\.)*"').match(text, i)
            if not m:
                raise Fail("%s: a string that never ends at offset %d" % (path, i))
            out.append(m.group(0))
            i = m.end()
        elif text.startswith("//", i):
            i = text.find("\n", i) if "\n" in text[i:] else len(text)
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                raise Fail("%s: a comment that never ends at offset %d" % (path, i))
            i = end + 2
        else:
            out.append(c)
            i += 1
    plain = re.sub(r",(\s*[}\]])", r"\1", "".join(out))
    try:
        return json.loads(plain)
    except json.JSONDecodeError as e:
        raise Fail("%s is not valid JSON with comments: %s" % (path, e))


def make_variable(makefile, name):
    """A simple `NAME := value` of the Makefile, with $(OTHER) references filled in."""
    values = dict(re.findall(r"^([A-Z_]+) :?= (.*)$", open(makefile).read(), re.M))
    value = values[name]
    while "$(" in value:
        value = re.sub(r"\$\(([A-Z_]+)\)", lambda m: values[m.group(1)], value)
    return value


def option(args, name):
    if name not in args or args.index(name) + 1 >= len(args):
        raise Fail("the task's board has no %s VALUE: %s" % (name, shlex.join(args)))
    return args[args.index(name) + 1]


def main():
    source, vboard = sys.argv[1], sys.argv[2]
    ws = lambda s: s.replace("${workspaceFolder}", source)
    launch = jsonc(os.path.join(source, ".vscode", "launch.json"))
    tasks = jsonc(os.path.join(source, ".vscode", "tasks.json"))
    configs = launch.get("configurations", [])
    if len(configs) != 1:
        raise Fail("expected one launch configuration, found %d" % len(configs))
    cfg = configs[0]
    label = cfg.get("preLaunchTask")
    task = next((t for t in tasks.get("tasks", []) if t.get("label") == label), None)
    if task is None:
        raise Fail("preLaunchTask %r is no task of tasks.json" % label)

    # The image and the debugger of `make debug` (the Makefile's FW_DIR, scripts/debug.sh).
    image = os.path.join(source, make_variable(os.path.join(source, "Makefile"), "FW_DIR"),
                         "firmware.elf")
    if os.path.realpath(ws(cfg.get("program", ""))) != os.path.realpath(image):
        raise Fail("program %r is not make debug's image %s" % (cfg.get("program"), image))
    debug_sh = open(os.path.join(source, "scripts", "debug.sh")).read()
    gdb = cfg.get("miDebuggerPath", "")
    if not re.search(r"^%s " % re.escape(gdb), debug_sh, re.M) or not shutil.which(gdb):
        raise Fail("miDebuggerPath %r is not the debugger scripts/debug.sh runs" % gdb)
    host, _, port = cfg.get("miDebuggerServerAddress", "").rpartition(":")
    if host != "127.0.0.1" or not port.isdigit():
        raise Fail("miDebuggerServerAddress %r is not 127.0.0.1:PORT"
                   % cfg.get("miDebuggerServerAddress"))

    # The task's last step starts the board make run would build, serving gdb on that port.
    board = shlex.split(task["command"].split("&&")[-1])
    built = make_variable(os.path.join(source, "Makefile"), "VBOARD")
    if board[0] != built:
        raise Fail("the task starts %s, not the board make builds (%s)" % (board[0], built))
    if option(board, "--cpu") != "emu" or "--gdb-wait" not in board:
        raise Fail("the task's board does not hold the chip image for gdb: " + shlex.join(board))
    if option(board, "--gdb") != port:
        raise Fail("the task serves gdb on %s, the launch attaches to %s"
                   % (option(board, "--gdb"), port))
    background = task.get("problemMatcher", {}).get("background", {})
    begins, ends = background.get("beginsPattern"), background.get("endsPattern")
    if not begins or not ends or not re.search(re.escape(port), ends):
        raise Fail("the task's background patterns do not wait for port %s" % port)

    with tempfile.TemporaryDirectory() as tmp:
        args = [vboard] + board[1:]
        args[args.index("--gdb") + 1] = "0"
        if "--pty-link" in args:
            args[args.index("--pty-link") + 1] = os.path.join(tmp, "usart2")
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, cwd=source)
        try:
            attach(proc, cfg, begins, ends, port, ws)
        finally:
            proc.terminate()
            proc.wait(timeout=20)


def attach(proc, cfg, begins, ends, port, ws):
    output, free = b"", None
    deadline = time.time() + 30
    while free is None:
        if time.time() > deadline or proc.poll() is not None:
            raise Fail("the board never said it listens:\n" + output.decode(errors="replace"))
        if select.select([proc.stdout], [], [], 0.5)[0]:
            output += os.read(proc.stdout.fileno(), 65536)
            m = re.search(rb"listening on 127\.0\.0\.1:(\d+)", output)
            free = m and m.group(1).decode()
    lines = output.decode(errors="replace").splitlines()
    # VS Code matches the patterns line by line; the task's port stands for the free one.
    if not any(re.search(begins, l) for l in lines):
        raise Fail("no line of the board matches beginsPattern /%s/:\n%s"
                   % (begins, "\n".join(lines)))
    if not any(re.search(ends.replace(port, free), l) for l in lines):
        raise Fail("no line of the board matches endsPattern /%s/:\n%s"
                   % (ends, "\n".join(lines)))

    # What the C/C++ extension does: load the program, run the setup commands, then
    # attach to the server address; stopAtConnect shows where the core is.
    steps = ["file " + ws(cfg["program"])] + [ws(c["text"]) for c in cfg.get("setupCommands", [])]
    steps += ["target remote 127.0.0.1:" + free, "echo AT_RESET=\n", "p $pc == &Reset_Handler",
              "help reset", "detach"]
    cmd = [cfg["miDebuggerPath"], "-batch", "-nx", "-ex", "set pagination off"]
    for s in steps:
        cmd += ["-ex", s]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=60).stdout
    if not re.search(r"^AT_RESET=\n\$1 = true$", out, re.M):
        raise Fail("gdb did not find the core held at Reset_Handler:\n" + out)
    if "The chip's system reset" not in out:
        raise Fail("the setup commands did not give gdb the board's reset command:\n" + out)
    if "detached" not in out:
        raise Fail("gdb did not detach:\n" + out)


if __name__ == "__main__":
    try:
        main()
    except Fail as e:
        print("FAIL vscode_launch: %s" % e)
        sys.exit(1)
    print("ok vscode_launch")
