#!/usr/bin/env python3
"""`make bench`: every figure of the image and the boards in one table.

  bench.py [--quick] [--readme] ROOT
  bench.py --time-make-test ROOT      time `make test` on a fresh clone, once, and record it
  bench.py --only realtime ROOT       the line's real-time figures alone (build/bench/results-realtime.*)
  bench.py --only STEPS --readme ROOT those steps' rows rewritten in the README's table, each
                                      with the date and commit it was measured at; the rest kept
  bench.py --only realtime_cost ROOT  what vboard's real time costs in CPU, idle and in use

Writes build/bench/results.json (flat numeric keys, plus the table's rows) and results.md;
with --readme also the README's Bench section between its two markers (the tracked README
changes only when asked). Expects the chip image in
build/stm32f446 and the optimised host build in build/release (the Makefile builds both).
"""
import argparse
import datetime
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mapfile  # noqa: E402
import stack_static  # noqa: E402

NATIVE_RUNS = 3
CALENDAR_RUNS = 5
SECTIONS = ["Image", "Emulated chip: instructions (exact)", "Emulated chip: line timing (board time)",
            "Emulated chip", "Host instructions (callgrind, independent of the machine's load)",
            "Speed on this host", "Real time on this host"]
HOST_INSTR = "Host instructions (callgrind, independent of the machine's load)"
NATIVE_IDLE_MS = 20000    # board milliseconds of the native board idle under callgrind
NATIVE_TRAFFIC_S = 30     # board seconds of the native board under traffic under callgrind
CALLGRIND_SLOWDOWN = 100  # how much slower vboard runs under callgrind (measured: about 110x
                          # at --speed max): board_speed's limits on a reply grow as much
WEB_CALLGRIND_S = 2000    # board seconds of the native board with and without the page under callgrind
                          # (long enough that the page is open for nearly all of it)
MARK_BEGIN = "<!-- bench:begin -->"
MARK_END = "<!-- bench:end -->"


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": model, "cores": os.cpu_count(), "system": platform.system() + " " + platform.release()}


class Elf:
    """What the map breakdown asks of the image after link-time optimisation."""

    def __init__(self, path, root):
        self.path = path
        self.root = os.path.realpath(root)
        self.cache = {}
        out = subprocess.run(["arm-none-eabi-nm", "-S", "-C", "--defined-only", path],
                             capture_output=True, text=True, check=True).stdout
        self.syms = []
        for line in out.splitlines():
            p = line.split(" ", 3)
            if len(p) == 4 and p[2] in "tTbBdDrRwW" and not p[3].startswith("$"):
                self.syms.append((int(p[0], 16), int(p[1], 16), p[3]))

    def symbols(self, lo, hi):
        return [s for s in self.syms if lo <= s[0] < hi]

    def locate(self, addr):
        if addr not in self.cache:
            out = subprocess.run(["arm-none-eabi-addr2line", "-i", "-e", self.path, hex(addr)],
                                 capture_output=True, text=True).stdout.splitlines()
            path = out[-1].rsplit(":", 1)[0] if out else "??"
            if path.startswith("??"):
                self.cache[addr] = None
            else:
                real = os.path.realpath(path)
                self.cache[addr] = os.path.relpath(real, self.root) if real.startswith(self.root + os.sep) else path
        return self.cache[addr]


class Bench:
    def __init__(self, root, quick):
        self.root = os.path.abspath(root)
        self.quick = quick
        self.fw = os.path.join(self.root, "build", "stm32f446")
        self.release = os.path.join(self.root, "build", "release")
        self.out = os.path.join(self.root, "build", "bench")
        os.makedirs(self.out, exist_ok=True)
        self.values = {}
        self.rows = []  # (section, label, shown value, how it is made)
        self.notes = []
        self.stack_kind = None
        self.by_unit = []
        self.lto = False

    def put(self, section, key, value, label, shown, how):
        if key:
            self.values[key] = value
        self.rows.append((section, key, label, shown, how))

    # ---- the image ----

    def image(self):
        map_path = os.path.join(self.fw, "firmware.map")
        elf_path = os.path.join(self.fw, "firmware.elf")
        with open(map_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        m = mapfile.MapFile(text)
        elf = Elf(elf_path, self.root)
        rows, totals = m.breakdown(symbols=elf.symbols, locate=elf.locate,
                                   demangle=mapfile.batch_demangler(text))
        self.put("Image", "flash_bytes", totals["flash"], "flash (code, constants, initial data)",
                 "%d B" % totals["flash"], "map file: output sections placed in FLASH, and the load image of .data")
        self.put("Image", "static_ram_bytes", totals["ram"], "static RAM (.data + .bss)", "%d B" % totals["ram"],
                 "map file; of it 6144 B are the three 2048-byte serial buffers")
        beyond = totals["ram"] - 3 * 2048
        self.put("Image", "static_ram_beyond_buffers_bytes", beyond,
                 "static RAM beyond the three 2048-byte buffers", "%d B" % beyond, "")
        self.put("Image", "heap_and_stack_reserve_bytes", totals["reserve"], "heap and stack reserve (linker script)",
                 "%d B" % totals["reserve"], "")
        self.by_unit = sorted(rows, key=lambda r: (-r["flash"], -r["ram"], r["unit"]))
        self.lto = "ltrans" in text

    def stack(self):
        graphs = stack_static.compile_graphs(os.path.join(self.fw, "compile_commands.json"),
                                             os.path.join(self.out, "callgraph"))
        g = stack_static.CallGraph()
        for p in graphs:
            with open(p) as f:
                g.read(f.read())
        frame = 32  # the basic exception frame: no FP context in this firmware's handlers
        total = 0
        parts = []
        outside = set()
        for name in ("main", "SysTick_Handler", "RTC_WKUP_IRQHandler", "USART2_IRQHandler"):
            t = g.find(name)
            if t is None:
                raise SystemExit("bench: no %s in the call graph" % name)
            n, path, lib, rec = g.deepest(t)
            if rec:
                self.notes.append("recursion in the call graph under %s: the static figure is no bound" % name)
            outside.update(lib)
            extra = 0 if name == "main" else frame + 4
            total += n + extra
            parts.append("%s %d B (%s)" % (name, n + extra, " > ".join(stack_static.readable(g, path))))
        libs = sorted({stack_static.readable(g, [t])[0] for t in outside})
        self.put("Image", "stack_static_worst_bytes", total, "stack, worst case (static: main + the three handlers nested)",
                 "%d B" % total,
                 "static, from -fcallgraph-info=su on a copy of the chip build without LTO; each handler "
                 "adds a 32 B frame + 4 B alignment; library frames not counted (%s). %s"
                 % (", ".join(libs), "; ".join(parts)))

    def stack_image(self):
        """The same bound from the image as linked: LTO's inlining as it happened, and the
        C library's frames counted."""
        g = stack_static.image_graph(os.path.join(self.fw, "firmware.elf"))
        frame = 32
        total = 0
        parts = []
        unknown = set()
        for name in ("main", "SysTick_Handler", "RTC_WKUP_IRQHandler", "USART2_IRQHandler"):
            if name not in g.frame:
                raise SystemExit("bench: no %s in the image" % name)
            n, path, u = g.deepest(name)
            unknown.update(u)
            extra = 0 if name == "main" else frame + 4
            total += n + extra
            parts.append("%s %d B (%s)" % (name, n + extra, " > ".join(
                "%s %d" % (stack_static.plain_name(f), g.frame.get(f, 0)) for f in path)))
        if unknown:
            self.notes.append("calls through a pointer not followed by the image's stack walk: %s"
                              % ", ".join(sorted(unknown)))
        self.put("Image", "stack_static_image_worst_bytes", total,
                 "stack, worst case (static, the linked image with the C library)", "%d B" % total,
                 "every frame from the prologues of the image's disassembly, calls by bl/blx/b, and the "
                 "formatted print's output function, called through a pointer; each handler adds a 32 B "
                 "frame + 4 B alignment; paths the firmware never takes count too (a bound). %s"
                 % "; ".join(parts))

    # ---- the emulated chip ----

    def emulated(self):
        exe = os.path.join(self.release, "sim", "emu", "bench_emu")
        tsv = os.path.join(self.out, "emu.tsv")
        args = [exe, "--tsv", tsv] + (["--quick"] if self.quick else []) + [os.path.join(self.fw, "firmware.elf")]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        with open(tsv) as f:
            for line in f:
                key, value, kind, unit, label, note = line.rstrip("\n").split("\t")
                v = float(value)
                if kind == "text":
                    self.put("Emulated chip", None, None, label, note, "")
                    continue
                section = {"count": "Emulated chip: instructions (exact)",
                           "board": "Emulated chip: line timing (board time)",
                           "host": "Speed on this host"}[kind]
                self.put(section, key, int(v) if kind == "count" and v == int(v) else v, label, shown(v, unit), note)

    def stack_measured(self):
        """The painted figures of the emulated image; the deepest of them is the high-water."""
        painted = {k: v for k, v in self.values.items() if k.startswith("stack_high_water_") and k.endswith("_bytes")}
        if painted:
            v = max(painted.values())
            self.stack_kind = "painted"
            how = "the deepest of the painted figures below (%s)" % ", ".join(
                "%s %d B" % (k[len("stack_high_water_"):-len("_bytes")], n) for k, n in sorted(painted.items()))
        else:
            v = self.values["stack_static_worst_bytes"]
            self.stack_kind = "static"
            how = "no painted figure from the emulated image: the static worst case"
        self.put("Image", "stack_high_water_bytes", v, "stack high-water", "%d B" % v, how)

    def calendar(self):
        exe = os.path.join(self.release, "bench", "bench_calendar")
        runs = 1 if self.quick else CALENDAR_RUNS
        out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
                              "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True).stdout
        data = json.loads(out)
        for name, key, label in (("BM_ConvTimeToULONG", "calendar_date_to_count_per_second",
                                  "ConvTimeToULONG on the host (date to seconds)"),
                                 ("BM_ConvUlongSecToTimeString", "calendar_count_to_text_per_second",
                                  "ConvUlongSecToTimeString on the host (seconds to text)")):
            rates = [b["items_per_second"] for b in data["benchmarks"]
                     if b.get("run_name", b["name"]) == name and b.get("run_type", "iteration") == "iteration"]
            v = statistics.median(rates)
            self.put("Speed on this host", key, v, label + ", conversions per second",
                     "%.1f M/s" % (v / 1e6), "Google Benchmark, -O2, median of %d runs" % len(rates))

    # ---- the native board ----

    def vboard(self):
        return os.path.join(self.release, "sim", "vboard", "vboard")

    def board_speed(self, traffic):
        """Runs sim/native/board_speed: the board's own closing line gives board time over
        the host time of its main loop; with traffic, a peer on the pty sends requests back
        to back and checks every reply."""
        exe = os.path.join(self.release, "sim", "native", "board_speed")
        runs = 1 if self.quick else NATIVE_RUNS
        board_s = 60 if traffic else 600
        out = subprocess.run([exe, self.vboard(), "--for", str(board_s), "--runs", str(runs)]
                             + (["--traffic"] if traffic else []),
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out), board_s, runs

    def native_idle(self):
        r, board_s, runs = self.board_speed(False)
        v = r["native_board_speed_idle"]
        self.put("Speed on this host", "native_board_speed_idle", v,
                 "native board speed, idle (vboard --speed max --for %d)" % board_s, "%.0f board s / host s" % v,
                 "sim/native/board_speed: board time over the host time of vboard's main loop; median of %d runs"
                 % runs)

    def web_page(self):
        """bench/web_speed.py: the native board at --speed max with the page open in headless
        Chromium against the same run without --web (runs interleaved), the host instructions
        of vboard's main loop per board ms with and without the page (callgrind), and the
        channel's events per second."""
        runs = 1 if self.quick else NATIVE_RUNS
        out = subprocess.run(["/usr/bin/python3", os.path.join(self.root, "bench", "web_speed.py"),
                              self.vboard(), "--for", "20000", "--runs", str(runs),
                              "--callgrind", str(WEB_CALLGRIND_S)],
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out)
        w, wo = r["with_page"], r["without_page"]
        self.put("Speed on this host", "web_page_speed_share", r["with_page_share"],
                 "native board speed with the page open, share of the speed without",
                 "%.0f %% (%.0f against %.0f board s / host s)" % (100 * r["with_page_share"],
                 r["native_board_speed_with_page"], r["native_board_speed_without_page"]),
                 "bench/web_speed.py: --speed max --for 20000, with the page in headless Chromium "
                 "against without --web, interleaved; median of %d runs each (with %.0f-%.0f, "
                 "without %.0f-%.0f)" % (runs, w["min"], w["max"], wo["min"], wo["max"]))
        c = r["callgrind_instructions_per_board_ms"]
        self.put(HOST_INSTR, "host_instructions_per_board_ms_native_idle_page_share", c["with_page_share"],
                 "host instructions per board ms: native board idle, without the page against with it",
                 "%.0f %% (%.0f against %.0f)" % (100 * c["with_page_share"], c["without_page"], c["with_page"]),
                 "bench/web_speed.py --callgrind %g: vboard's main loop, --speed max, the page in headless "
                 "Chromium; valgrind slows the board, so the page's work per wall second weighs more "
                 "than at full speed (an upper bound of its cost)" % c["board_seconds"])
        self.put("Speed on this host", "web_channel_events_per_second", r["channel_events_per_second"],
                 "events the channel carries per second at --speed max (idle firmware)",
                 "%.0f /s" % r["channel_events_per_second"], "bench/web_speed.py, the page's status counts")

    def native_traffic(self):
        r, board_s, runs = self.board_speed(True)
        v = r["native_board_speed_traffic"]
        replies = statistics.median(r.get("replies", [0]))
        self.put("Speed on this host", "native_board_speed_traffic", v,
                 "native board speed, requests back to back over the pty", "%.0f board s / host s" % v,
                 "sim/native/board_speed --traffic: RTC C01, RTC C02 and an echo in turn, each the moment the "
                 "previous reply is in, every reply checked; %.0f replies in %d board s; median of %d runs"
                 % (replies, board_s, runs))

    def realtime(self):
        """tests/pty/realtime_line.py: each host byte's start bit on the line against its write
        stamp, each reply byte's read against its stop bit, with the host's own hand-over
        and load alongside, since those bound what any program on it can do."""
        script = os.path.join(self.root, "tests", "pty", "realtime_line.py")
        for transport, flag in (("pty", []), ("tcp", ["--tcp"])):
            out = subprocess.run([sys.executable, script, "--json"] + flag + [self.vboard()],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out)
            rounds = r["rounds"]
            h = [x["host"] for x in rounds]
            pressure = [x["pressure_pct"] for x in h if x["pressure_pct"] is not None]
            host = "load %.1f, CPU pressure %s; the host's own %s hand-overs: %.1f %% more than 0.5 ms late, at worst %.2f ms" % (
                max(x["load"] for x in h), "%.0f %%" % max(pressure) if pressure else "n/a", transport,
                100 * max(x["late_share"] for x in h), max(x["worst_ms"] or 0 for x in h))
            host += "; the host kept time (host_timing.py) in %d of %d rounds" % (sum(x["kept"] for x in h), len(h))
            self.values["realtime_%s_host_load" % transport] = max(x["load"] for x in h)
            for way, key, label, what in (
                    ("in", "host_byte_to_line", "host byte: its start bit on the line after its write", ""),
                    ("out", "reply_byte_to_host", "reply byte: read by the host after its stop bit", "")):
                f = r["all"][way]
                if f is None:
                    continue
                for q in ("p50", "p95", "max"):
                    self.values["realtime_%s_%s_%s_ms" % (transport, key, q)] = f[q]
                # A host byte's goal is on its p95 (and every byte within 1 ms), a reply byte's
                # on every one.
                q = "p95" if way == "in" else "max"
                self.put("Real time on this host", "realtime_%s_%s_%s_ms" % (transport, key, q), f[q],
                         "%s (%s), p50 / p95 / max" % (label, transport),
                         "%.3f / %.3f / %.3f ms" % (f["p50"], f["p95"], f["max"]),
                         "tests/pty/realtime_line.py --json%s: %d bytes in %d rounds; %s"
                         % (" --tcp" if flag else "", f["n"], len(rounds), host))

    def realtime_cost(self):
        """bench/vboard_cpu.py: vboard's CPU time at --speed realtime as a share of one core,
        with the line unused, a client attached and silent, a byte every 60 ms, and silent
        again: what watching the line instead of sleeping costs, and that it stops."""
        script = os.path.join(self.root, "bench", "vboard_cpu.py")
        for transport, flag in (("pty", []), ("tcp", ["--tcp"])):
            r = json.loads(subprocess.run([sys.executable, script, "--json"] + flag + [self.vboard()],
                                          check=True, capture_output=True, text=True).stdout)
            shown = " / ".join("%.1f %%" % r[k] for k in ("idle_pct", "silent_pct", "typing_pct", "after_pct"))
            for k in ("idle_pct", "silent_pct", "typing_pct", "after_pct"):
                self.values["realtime_%s_cpu_%s" % (transport, k)] = r[k]
            self.put("Real time on this host", "realtime_%s_cpu_silent_pct" % transport, r["silent_pct"],
                     "vboard's CPU use (%s): no client / client silent / a byte every 60 ms / silent again"
                     % transport, shown,
                     "bench/vboard_cpu.py%s: user + system time of every thread over %g s each, as a "
                     "share of one core; load %.1f to %.1f" % (" --tcp" if flag else "", r["seconds"],
                                                              r["load_before"], r["load_after"]))

    def realtime_flood(self):
        """bench/echo_flood.py: both boards at --speed realtime under 2048-byte echoes back
        to back, the share of slices that kept board time within 1 ms of the wall clock."""
        script = os.path.join(self.root, "bench", "echo_flood.py")
        for cpu in ("emu", "native"):
            r = json.loads(subprocess.run([sys.executable, script, "--json", self.vboard(), "--cpu", cpu],
                                          check=True, capture_output=True, text=True).stdout)
            key = "realtime_flood_%s_within_1ms_pct" % cpu
            self.put("Real time on this host", key, r["within_1ms_pct"],
                     "%s board at --speed realtime, 2048-byte echoes back to back: slices within 1 ms of the wall clock"
                     % ("emulated" if cpu == "emu" else "native"), "%.2f %%" % r["within_1ms_pct"],
                     "bench/echo_flood.py --cpu %s: %d slices in %g s, %d echoes, at most %.3f ms behind; "
                     "machine load %.1f (a loaded host wakes the board late)"
                     % (cpu, r["slices"], r["seconds"], r["echoes"], r["worst_behind_ms"], r["load"]))

    # ---- host instructions, counted by callgrind ----

    def callgrind(self, argv, out_prefix, extra=()):
        """Runs argv under callgrind; returns {dump trigger: instructions} of the files it
        wrote (one per client-request dump, plus the one at program end)."""
        for f in os.listdir(self.out):
            if f.startswith(out_prefix + "."):
                os.remove(os.path.join(self.out, f))
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s.%%p"
                        % os.path.join(self.out, out_prefix)] + list(extra) + argv,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dumps = {}
        for f in sorted(os.listdir(self.out)):
            if not f.startswith(out_prefix + "."):
                continue
            trigger, total = None, None
            with open(os.path.join(self.out, f)) as fh:
                for line in fh:
                    if line.startswith("desc: Trigger: "):
                        trigger = line[len("desc: Trigger: "):].strip()
                        trigger = trigger.replace("Client Request: ", "")
                    elif line.startswith("totals: "):
                        total = int(line.split()[1])
            if trigger is not None and total is not None:
                dumps[trigger] = total
        return dumps

    def host_instructions(self):
        """Host instructions per guest instruction and per board millisecond: what the
        host-second figures below measure, without the machine's load in them."""
        if shutil.which("valgrind") is None:
            self.put(HOST_INSTR, None, None, "host instructions", "not measured", "valgrind is not installed")
            return
        self.emu_host_instructions()
        self.native_host_instructions()

    def emu_host_instructions(self):
        exe = os.path.join(self.release, "sim", "emu", "bench_emu")
        spans_path = os.path.join(self.out, "emu_spans.tsv")
        dumps = self.callgrind([exe, "--host-instructions", spans_path, os.path.join(self.fw, "firmware.elf")],
                               "callgrind.emu", ["--instr-atstart=no"])
        spans = {}
        with open(spans_path) as f:
            for line in f:
                key, guest, board_ps, replies = line.split("\t")
                spans[key] = (int(guest), int(board_ps) / 1e9, int(replies))  # board ms
        for key, label, per_guest, how in (
                ("emu_idle_no_jumps", "emulated board, idle firmware, no idle jumps", True,
                 "20 board ms after start-up, every polling instruction executed"),
                ("emu_echo_flood", "emulated board, 2048-byte messages echoed back to back", True,
                 "2 messages, the next sent as soon as the echo is in; idle jumps on"),
                ("emu_idle", "emulated board, idle firmware", False, "10 board s with idle jumps")):
            if key not in dumps:
                raise SystemExit("bench: no callgrind dump for %s" % key)
            guest, board_ms, _ = spans[key]
            if per_guest:
                v = dumps[key] / guest
                self.put(HOST_INSTR, "host_instructions_per_instruction_" + key, v,
                         "host instructions per guest instruction: " + label, "%.1f" % v,
                         "%s: %d host instructions for %d guest instructions" % (how, dumps[key], guest))
            v = dumps[key] / board_ms
            self.put(HOST_INSTR, "host_instructions_per_board_ms_" + key, v,
                     "host instructions per board ms: " + label, "%.0f" % v,
                     "%s: %d host instructions in %.1f board ms" % (how, dumps[key], board_ms))

    def native_host_instructions(self):
        """vboard's main loop (vboard::Session::run) under callgrind: idle, and under the
        requests of board_speed --traffic; a reply costs what the traffic run took beyond
        idling for as long."""
        # At --speed max vboard's main loop never blocks, and under valgrind's default
        # (unfair) lock between threads its pty reader then waits up to seconds for a turn:
        # replies came late and their count varied tenfold. The fair lock hands it over.
        toggle = ["--fair-sched=yes", "--collect-atstart=no", "--toggle-collect=vboard::Session::run(*"]
        idle = self.callgrind([self.vboard(), "--cpu", "native", "--speed", "max", "--for",
                               "%g" % (NATIVE_IDLE_MS / 1000), "--quiet-warnings"], "callgrind.native", toggle)
        idle_total = sum(idle.values())
        per_ms = idle_total / NATIVE_IDLE_MS
        self.put(HOST_INSTR, "host_instructions_per_board_ms_native_idle", per_ms,
                 "host instructions per board ms: native board, idle", "%.0f" % per_ms,
                 "vboard --speed max --for %d, its main loop: %d host instructions"
                 % (NATIVE_IDLE_MS // 1000, idle_total))
        wrapper = os.path.join(self.out, "vboard-callgrind.sh")
        prefix = os.path.join(self.out, "callgrind.traffic")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec valgrind --tool=callgrind %s --callgrind-out-file=%s.%%p %s \"$@\" 2>/dev/null\n"
                    % (" ".join("'%s'" % t for t in toggle), prefix, self.vboard()))
        os.chmod(wrapper, 0o755)
        for f in os.listdir(self.out):
            if f.startswith("callgrind.traffic."):
                os.remove(os.path.join(self.out, f))
        exe = os.path.join(self.release, "sim", "native", "board_speed")
        r = json.loads(subprocess.run([exe, wrapper, "--traffic", "--for", str(NATIVE_TRAFFIC_S), "--runs", "1",
                                       "--slowdown", str(CALLGRIND_SLOWDOWN)],
                                      check=True, capture_output=True, text=True).stdout)
        replies = r["replies"][0]
        total = 0
        for f in os.listdir(self.out):
            if f.startswith("callgrind.traffic."):
                with open(os.path.join(self.out, f)) as fh:
                    total += sum(int(line.split()[1]) for line in fh if line.startswith("totals: "))
        v = (total - per_ms * NATIVE_TRAFFIC_S * 1000) / replies
        self.put(HOST_INSTR, "host_instructions_per_reply_native_traffic", v,
                 "host instructions per reply: native board, requests back to back over the pty", "%.0f" % v,
                 "board_speed --traffic --for %d --slowdown %d under callgrind --fair-sched=yes: %d host "
                 "instructions for %d replies, less the idle board's for as long; unlike the board-speed "
                 "figure, not set by the pty's latency" % (NATIVE_TRAFFIC_S, CALLGRIND_SLOWDOWN, total, replies))

    def make_test_time(self):
        path = os.path.join(self.root, "bench", "make_test_time.json")
        if not os.path.exists(path):
            self.put("Speed on this host", None, None, "`make test` wall time", "not recorded",
                     "`python3 bench/bench.py --time-make-test .` records it")
            return
        with open(path) as f:
            r = json.load(f)
        # The CPUs go in the last column: the figure's label stays the same from one record
        # to the next, so that --only make_test_time --readme finds its row.
        where = "on CPUs %s (taskset), " % r["cpus"] if r.get("cpus") else ""
        load = ", load %s before and %s after" % tuple(r["load"]) if r.get("load") else ""
        if r.get("cpu_seconds"):
            load += "; %.0f CPU-seconds" % r["cpu_seconds"]
        self.put("Speed on this host", "make_test_wall_seconds", r["wall_seconds"],
                 "`make test` wall time, fresh clone, JOBS=%d" % r["jobs"],
                 "%.0f s" % r["wall_seconds"],
                 "%smeasured once on %s (%s, %d cores%s), build included; ctest alone %.0f s"
                 % (where, r["date"], r["machine"]["cpu"], r["machine"]["cores"], load, r["ctest_seconds"]))

    # ---- output ----

    def write(self, readme, name="results", rows_only=False):
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        m = machine()
        result = dict(self.values)
        result["meta"] = {"date": now, "machine": m, "quick": self.quick, "lto": self.lto,
                          "commit": git_head(self.root), "stack_high_water": self.stack_kind}
        result["by_unit"] = self.by_unit
        result["table"] = [{"section": s, "key": k, "figure": l, "value": v, "how": h, "target": target(k, self.values)}
                           for s, k, l, v, h in self.rows]
        with open(os.path.join(self.out, name + ".json"), "w") as f:
            json.dump(result, f, indent=1, sort_keys=True)
        md = self.markdown(now, m)
        with open(os.path.join(self.out, name + ".md"), "w") as f:
            f.write(md)
        print(md)
        if readme:
            update_readme(os.path.join(self.root, "README.md"), md)
        elif rows_only:
            update_readme_rows(os.path.join(self.root, "README.md"), self.table_rows(),
                               "measured %s at commit %s" % (now, git_head(self.root)))

    def table_row(self, key, label, value, how):
        return "| %s | %s | %s | %s |" % (esc(label), esc(value), esc(target(key, self.values)), esc(how))

    def table_rows(self):
        """{figure's label: its table row} of what this run measured."""
        return {esc(label): self.table_row(key, label, value, how) for _, key, label, value, how in self.rows}

    def markdown(self, now, m):
        lines = ["Measured %s on %s, %d cores (%s), commit %s%s." % (
            now, m["cpu"], m["cores"], m["system"], git_head(self.root),
            "; quick run: host figures from one run each" if self.quick else ""), ""]
        section = None
        order = [s for s in SECTIONS]
        rows = sorted(self.rows, key=lambda r: order.index(r[0]) if r[0] in order else len(order))
        for s, key, label, value, how in rows:
            if s != section:
                if section is not None:
                    lines.append("")
                lines += ["**%s**" % s, "", "| figure | value | target | how |", "|---|---:|---|---|"]
                section = s
            lines.append(self.table_row(key, label, value, how))
        if not self.by_unit:
            return "\n".join(lines + [""] + ["- " + n for n in self.notes]) + "\n"
        lines += ["", "**Flash and RAM by module and library** (map file%s)" % (
            "; after LTO, code inlined into another function counts for that function's file" if self.lto else ""),
            "", "| module or library | flash B | RAM B | largest parts |", "|---|---:|---:|---|"]
        for r in self.by_unit:
            lines.append("| %s | %d | %d | %s |" % (esc(r["unit"]), r["flash"], r["ram"],
                                                   esc(", ".join(r.get("members", [])[:4]))))
        if self.notes:
            lines += [""] + ["- " + n for n in self.notes]
        return "\n".join(lines) + "\n"


# Goals set for the image and the boards: measured here, never asserted by a test.
TARGETS = {
    "flash_bytes": ("<=", 10240, " B"),
    "static_ram_beyond_buffers_bytes": ("<=", 512, " B"),
    "stack_high_water_bytes": ("<=", 512, " B"),
    "instructions_per_received_byte": ("<=", 80, ""),
    "native_board_speed_idle": (">=", 3600, "x"),
    "native_board_speed_traffic": (">=", 1000, "x"),
    "web_page_speed_share": (">=", 0.9, ""),
    "host_instructions_per_board_ms_native_idle_page_share": (">=", 0.9, ""),
    "emulated_instructions_per_second": (">=", 180e6, "/s"),
    "emulated_board_speed_echo": (">=", 1.0, "x"),
    "realtime_flood_emu_within_1ms_pct": (">=", 99, " %"),
    "realtime_pty_host_byte_to_line_p95_ms": ("<=", 0.5, " ms"),
    "realtime_tcp_host_byte_to_line_p95_ms": ("<=", 0.5, " ms"),
    "realtime_pty_reply_byte_to_host_max_ms": ("<=", 1.0, " ms"),
    "realtime_tcp_reply_byte_to_host_max_ms": ("<=", 1.0, " ms"),
    "realtime_pty_cpu_silent_pct": ("<=", 5, " % of one core"),
    "realtime_tcp_cpu_silent_pct": ("<=", 5, " % of one core"),
}


def target(key, values):
    if key not in TARGETS or key not in values:
        return ""
    op, goal, unit = TARGETS[key]
    met = values[key] <= goal if op == "<=" else values[key] >= goal
    goal_text = "%.0f M" % (goal / 1e6) if goal >= 1e6 else "%g" % goal
    return "%s %s%s: %s" % ("≤" if op == "<=" else "≥", goal_text, unit, "met" if met else "missed")


def shown(v, unit):
    if unit == "instructions/s":
        return "%.1f M/s" % (v / 1e6)
    if unit == "instructions" and v != int(v):
        return "%.2f" % v
    if unit == "instructions":
        return "%d" % v
    if abs(v) >= 100:
        return "%.0f %s" % (v, unit)
    return "%.2f %s" % (v, unit)


def esc(s):
    return str(s).replace("|", "\\|")


def git_head(root):
    r = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return r.stdout.strip() or "unknown"


def update_readme(path, md):
    with open(path) as f:
        text = f.read()
    if MARK_BEGIN not in text or MARK_END not in text:
        print("bench: README.md has no %s ... %s block; left alone" % (MARK_BEGIN, MARK_END), file=sys.stderr)
        return
    head, rest = text.split(MARK_BEGIN, 1)
    _, tail = rest.split(MARK_END, 1)
    with open(path, "w") as f:
        f.write(head + MARK_BEGIN + "\n" + md + MARK_END + tail)


def update_readme_rows(path, rows, stamp):
    """Replaces the rows of the README's bench table whose figure this run measured and
    changed, the date and commit added to each one's last column; a figure the table lacks
    needs a whole run (its place in the table comes from that)."""
    with open(path) as f:
        text = f.read()
    if MARK_BEGIN not in text or MARK_END not in text:
        raise SystemExit("bench: README.md has no %s ... %s block" % (MARK_BEGIN, MARK_END))
    head, rest = text.split(MARK_BEGIN, 1)
    table, tail = rest.split(MARK_END, 1)
    lines = table.split("\n")
    seen = set()
    for i, line in enumerate(lines):
        m = re.match(r"\| (.*?) \| ", line)
        if m and m.group(1) in rows:
            row = rows[m.group(1)]
            seen.add(m.group(1))
            # A row that came out the same (an exact count) keeps its line, stamp and all.
            if re.sub(r"(; )?measured [^|;]* at commit \w+ \|$", " |", line) == row:
                continue
            lines[i] = row[:-2] + ("; " if not row.endswith("|  |") else "") + stamp + " |"
    missing = [label for label in rows if label not in seen]
    if missing:
        raise SystemExit("bench: the README's table has no row for %s; run the whole bench with --readme"
                         % "; ".join(missing))
    with open(path, "w") as f:
        f.write(head + MARK_BEGIN + "\n".join(lines) + MARK_END + tail)


def time_make_test(root, jobs, cpus):
    with tempfile.TemporaryDirectory() as tmp:
        clone = os.path.join(tmp, "clone")
        subprocess.run(["git", "clone", "-q", root, clone], check=True)
        load_before = os.getloadavg()[0]
        ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.monotonic()
        cmd = (["taskset", "-c", cpus] if cpus else []) + ["make", "test", "JOBS=%d" % jobs]
        r = subprocess.run(cmd, cwd=clone, capture_output=True, text=True)
        wall = time.monotonic() - t0
        load_after = os.getloadavg()[0]
        ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        # CPU time depends far less on what else the machine runs than the wall time does.
        cpu = (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime)
        if r.returncode != 0:
            sys.stdout.write(r.stdout[-4000:])
            raise SystemExit("bench: make test failed on the fresh clone")
        m = re.search(r"Total Test time \(real\) =\s*([\d.]+) sec", r.stdout)
        record = {"wall_seconds": round(wall, 1), "ctest_seconds": float(m.group(1)) if m else None,
                  "jobs": jobs, "cpus": cpus, "commit": git_head(clone), "machine": machine(),
                  "load": [round(load_before, 1), round(load_after, 1)], "cpu_seconds": round(cpu, 1),
                  "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}
    path = os.path.join(root, "bench", "make_test_time.json")
    with open(path, "w") as f:
        json.dump(record, f, indent=1, sort_keys=True)
        f.write("\n")
    print("make test: %.0f s wall, JOBS=%d%s, load %.1f before and %.1f after; recorded in %s"
          % (wall, jobs, " on CPUs " + cpus if cpus else "", load_before, load_after, path))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("root")
    ap.add_argument("--quick", action="store_true", help="host-time figures from one run each")
    ap.add_argument("--readme", action="store_true",
                    help="also rewrite the README's Bench section with the table")
    ap.add_argument("--no-readme", action="store_true", help=argparse.SUPPRESS)  # the default now
    ap.add_argument("--time-make-test", action="store_true")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--cpus", default="", help="with --time-make-test: run it on these CPUs only "
                    "(taskset -c LIST, e.g. 0,1)")
    ap.add_argument("--only", help="these steps alone, comma-separated (realtime: the line's timing)")
    a = ap.parse_args()
    if a.time_make_test:
        time_make_test(os.path.abspath(a.root), a.jobs, a.cpus)
        return
    b = Bench(a.root, a.quick)
    steps = [b.image, b.stack, b.stack_image, b.emulated, b.stack_measured, b.calendar, b.native_idle, b.native_traffic, b.web_page,
             b.realtime, b.realtime_cost, b.realtime_flood, b.host_instructions, b.make_test_time]
    if a.only:
        steps = [getattr(b, name) for name in a.only.split(",")]
    for step in steps:
        t0 = time.monotonic()
        step()
        print("bench: %s done in %.1f s" % (step.__name__, time.monotonic() - t0), file=sys.stderr)
    # A part of the table alone goes to a file of its own and leaves the README's table be.
    b.write(a.readme and not a.no_readme and not a.only,
            "results" if not a.only else "results-" + a.only.replace(",", "-"),
            rows_only=bool(a.readme and a.only))


if __name__ == "__main__":
    main()
