"""Static worst-case stack of the image's own code, from GCC's call graph with stack use.

Each source file of the chip build is compiled again, as compile_commands.json says but
without link-time optimisation and with -fcallgraph-info=su, which writes a .ci file (VCG
text) per object: one node per function with its frame in bytes, one edge per call site.
The deepest path from a root is the sum of frames along it. Functions that come from a
library have no frame in the graph: the figure leaves them out and names them.
"""
import json
import os
import re
import shlex
import subprocess

_NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "((?:[^"\\]|\\.)*)"(.*)\}$')
_EDGE = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
_FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


def compile_graphs(compile_commands, out_dir):
    """Builds a .ci file per translation unit into out_dir; returns their paths."""
    os.makedirs(out_dir, exist_ok=True)
    with open(compile_commands) as f:
        units = json.load(f)
    paths = []
    for i, unit in enumerate(units):
        args = unit.get("arguments") or shlex.split(unit["command"])
        keep = []
        skip = False
        for a in args:
            if skip:
                skip = False
                continue
            if a == "-o":
                skip = True
                continue
            if a.startswith("-flto") or a.startswith("-Werror"):
                continue
            keep.append(a)
        if not any(unit["file"].endswith(ext) for ext in (".c", ".cpp", ".cc")):
            continue
        obj = os.path.join(out_dir, "unit%02d.o" % i)
        subprocess.run(keep + ["-fcallgraph-info=su", "-o", obj], cwd=unit["directory"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        paths.append(obj[:-2] + ".ci")
    return paths


class CallGraph:
    def __init__(self):
        self.frame = {}    # title -> bytes, for functions with code here
        self.dynamic = set()
        self.name = {}     # title -> readable name
        self.calls = {}    # title -> set of titles

    def read(self, text):
        for line in text.splitlines():
            m = _NODE.match(line)
            if m:
                title, label = m.group(1), m.group(2)
                self.name.setdefault(title, label.split("\\n", 1)[0])
                f = _FRAME.search(label)
                if f:
                    self.frame[title] = int(f.group(1))
                    self.name[title] = label.split("\\n", 1)[0]
                    if f.group(2) != "static":
                        self.dynamic.add(title)
                continue
            m = _EDGE.match(line)
            if m:
                self.calls.setdefault(m.group(1), set()).add(m.group(2))

    def find(self, plain):
        """The node of a function by its plain name (C or the C++ name without arguments)."""
        for title, name in self.name.items():
            if title == plain or re.search(r"(^|\s|::)" + re.escape(plain) + r"\(", name):
                if title in self.frame:
                    return title
        return None

    def callees(self, t):
        """The functions t calls. GCC names a file's own weak or static function by its
        file and name; a strong definition elsewhere of the same name may be the one the
        linker keeps, so both count."""
        out = set()
        for c in self.calls.get(t, ()):
            out.add(c)
            if c.startswith("/") and ":" in c:
                plain = c.split(":", 1)[1]
                if plain in self.frame:
                    out.add(plain)
        return out

    def deepest(self, root):
        """(bytes, path of titles, library functions reached, recursion seen)."""
        memo = {}
        outside = set()
        recursion = [False]

        def walk(t, on_path):
            if t in memo:
                return memo[t]
            if t not in self.frame:
                outside.add(t)
                return 0, [t]
            if t in on_path:
                recursion[0] = True
                return 0, []
            on_path.add(t)
            best, best_path = 0, []
            for c in sorted(self.callees(t)):
                n, p = walk(c, on_path)
                if n > best or not best_path:
                    best, best_path = n, p
            on_path.discard(t)
            memo[t] = (self.frame[t] + best, [t] + best_path)
            return memo[t]

        n, path = walk(root, set())
        self.visited = set(memo)
        return n, path, sorted(outside), recursion[0]


def readable(graph, titles):
    """Plain function names: no return type, no arguments, no file."""
    out = []
    for t in titles:
        name = graph.name.get(t, "")
        head = name.split("(")[0].split()
        if "(" not in name or not head:
            head = [t.split(":", 1)[-1] if t.startswith("/") else t]
        out.append(re.sub(r"^__builtin_", "", head[-1]))
    return out


# ---- the linked image ------------------------------------------------------------------

_FUNC = re.compile(r"^([0-9a-f]+) <(.+)>:$")
_INSN = re.compile(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$")
_TARGET = re.compile(r"<([^>+]+)>")

# The C library's formatted print hands each piece of text to its output function through
# a pointer; for sprintf (a string as the stream) that function is __ssputs_r.
KNOWN_POINTER_CALLS = {"_printf_i": {"__ssputs_r"}, "_printf_common": {"__ssputs_r"},
                       "_svfprintf_r": {"__ssputs_r"}, "_svfiprintf_r": {"__ssputs_r"}}


def _register_count(regs):
    n = 0
    for r in regs.split(","):
        r = r.strip()
        if "-" in r:
            lo, hi = r.split("-")
            n += int(hi.lstrip("rsd")) - int(lo.lstrip("rsd")) + 1
        elif r:
            n += 1
    return n


class ImageGraph(CallGraph):
    """Frames and calls of the code as linked: every function in the image, the C
    library's included, read from its disassembly (arm-none-eabi-objdump -d). The frame
    is what the prologue takes (push, stmdb sp!, vpush, sub sp); calls are bl, blx and
    branches to another function's first instruction (tail calls: the caller's frame is
    already gone, which only makes the figure larger)."""

    def __init__(self, disassembly):
        super().__init__()
        self.pointer_calls = set()   # functions that call through a register
        current = None
        count = 0
        for line in disassembly.splitlines():
            m = _FUNC.match(line)
            if m:
                current = m.group(2)
                self.frame[current] = 0
                self.calls[current] = set()
                self.name[current] = current
                count = 0
                continue
            m = _INSN.match(line)
            if not m or current is None:
                continue
            op, args = m.group(2), m.group(3)
            count += 1
            if count <= 12:
                if op in ("push", "push.w", "vpush") or (op.startswith("stmdb") and args.startswith("sp!")):
                    regs = re.search(r"\{([^}]*)\}", args)
                    if regs:
                        size = 8 if op == "vpush" and "d" in regs.group(1) else 4
                        self.frame[current] += size * _register_count(regs.group(1))
                s = re.match(r"sp, (?:sp, )?#(\d+)", args)
                if op.startswith("sub") and s:
                    self.frame[current] += int(s.group(1))
            if op in ("bl", "blx") or op.startswith("b.") or op == "b":
                t = _TARGET.search(args)
                if t and "+" not in args.split("<", 1)[-1]:
                    if t.group(1) != current:
                        self.calls[current].add(t.group(1))
                elif op == "blx" and re.match(r"r\d+|ip|lr", args):
                    self.pointer_calls.add(current)
        for caller, targets in KNOWN_POINTER_CALLS.items():
            if caller in self.calls:
                self.calls[caller] |= {t for t in targets if t in self.frame}

    def deepest(self, root):
        """(bytes, path of names, functions that call through a pointer not accounted for)."""
        n, path, _, _ = CallGraph.deepest(self, root)
        unknown = {f for f in self.visited if f in self.pointer_calls}
        return n, path, sorted(unknown - set(KNOWN_POINTER_CALLS))


def plain_name(demangled):
    """A demangled name without its arguments and clone suffixes."""
    name = re.sub(r" \[clone [^]]*\]", "", demangled)
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0:
                name = name[:i]
                break
    return name.replace("(anonymous namespace)::", "")


def image_graph(elf, objdump="arm-none-eabi-objdump"):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", elf], check=True,
                         capture_output=True, text=True).stdout
    return ImageGraph(out)
