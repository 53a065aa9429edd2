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
