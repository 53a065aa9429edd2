"""Flash and RAM of a GNU ld map file, by the module or library each byte came from.

The map lists every input section with its address, size and object file, and its cross
reference table (--cref) names the object that defines each global symbol. A project object
(CMakeFiles/<target>.dir/<path>.obj) is its source file; an archive member is its library.
After link-time optimisation the code comes from one ltrans object, so a section from it
is traced back through the symbols it holds (or that its name carries) to the object that
defined them before the optimiser merged them; code that still has no owner is asked of
the debug line table through `locate`, an optional callable from address to source path.
"""
import collections
import os
import re

# Sections that take no bytes in the image (zero-initialised or not initialised at all).
_NOBITS = re.compile(r"^(\.bss|\.sbss|\.noinit|\.tbss|COMMON)")
_OUTPUT = re.compile(r"^(\.\S+)(?:\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)(?:\s+load address 0x([0-9a-fA-F]+))?)?\s*$")
_INPUT = re.compile(r"^ (\.\S+|COMMON)(?:\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(.+?))?\s*$")
_WRAPPED = re.compile(r"^\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(.+?)\s*$")
_FILL = re.compile(r"^ \*fill\*\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)")
_SYMBOL = re.compile(r"^\s{16}0x([0-9a-fA-F]+)\s{16}(\S.*?)\s*$")
_REGION = re.compile(r"^(\S+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)")
_ARCHIVE = re.compile(r"(?:^|/)(lib[^/()]+\.a)\(([^)]+)\)$")
_PROJECT = re.compile(r"CMakeFiles/[^/]+\.dir/(.+?)\.(?:obj|o)$")
_LTO_TEMP = re.compile(r"\.ltrans\.o$|\.debug\.temp\.o$")
_LTRANS = re.compile(r"\.ltrans\d*\.ltrans\.o$|\.ltrans\.o$")
_UNKNOWN = "after LTO, owner unknown"
_KINDS = (".text.", ".rodata.", ".data.", ".bss.", ".sbss.", ".sdata.", ".noinit.", ".tbss.", ".tdata.")


class Section:
    def __init__(self, output, name, addr, size, source):
        self.output = output
        self.name = name
        self.addr = addr
        self.size = size
        self.source = source  # object file as the map names it
        self.symbols = []


class Output:
    def __init__(self, name, addr, size, load):
        self.name = name
        self.addr = addr
        self.size = size
        self.load = load
        self.sections = []
        self.fill = 0


class MapFile:
    def __init__(self, text):
        self.regions = {}
        self.outputs = []
        self.definer = {}
        self._parse(text.splitlines())

    @classmethod
    def read(cls, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return cls(f.read())

    def _parse(self, lines):
        part = None
        out = None
        pending = None  # an input section whose address and size are on the next line
        pending_output = None
        last = None
        cref_symbol = None
        for line in lines:
            if line.startswith("Memory Configuration"):
                part = "memory"
                continue
            if line.startswith("Linker script and memory map"):
                part = "map"
                continue
            if line.startswith("Cross Reference Table"):
                part = "cref"
                continue
            if part == "memory":
                m = _REGION.match(line)
                if m and m.group(1) not in ("Name", "*default*"):
                    self.regions[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
            elif part == "map":
                if line.startswith("OUTPUT("):
                    out = None
                    continue
                if pending_output is not None:
                    m = re.match(r"^\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)(?:\s+load address 0x([0-9a-fA-F]+))?", line)
                    if m:
                        out = self._output(pending_output, m.group(1), m.group(2), m.group(3))
                    pending_output = None
                    continue
                if pending is not None:
                    m = _WRAPPED.match(line)
                    pending_name = pending
                    pending = None
                    if m and out is not None:
                        last = self._input(out, pending_name, m.group(1), m.group(2), m.group(3))
                        continue
                m = _OUTPUT.match(line)
                if m and not line.startswith(" "):
                    if m.group(2) is None:
                        pending_output = m.group(1)
                    else:
                        out = self._output(m.group(1), m.group(2), m.group(3), m.group(4))
                    last = None
                    continue
                if out is None:
                    continue
                m = _FILL.match(line)
                if m:
                    out.fill += int(m.group(2), 16)
                    last = None
                    continue
                m = _INPUT.match(line)
                if m:
                    if m.group(2) is None:
                        pending = m.group(1)
                    else:
                        last = self._input(out, m.group(1), m.group(2), m.group(3), m.group(4))
                    continue
                m = _SYMBOL.match(line)
                if m and last is not None and "=" not in m.group(2):
                    last.symbols.append(m.group(2))
            elif part == "cref":
                if not line.strip() or line.startswith("Symbol "):
                    continue
                body = re.sub(r"\s*\(symbol from plugin\)$", "", line.rstrip())
                if line[0].isspace():
                    source = body.strip()
                else:
                    name, _, source = body.rpartition(" ")
                    cref_symbol = name.strip()
                # The defining file comes first; after link-time optimisation the ltrans
                # object that holds the code now comes before it.
                if cref_symbol and cref_symbol not in self.definer and not _LTO_TEMP.search(source):
                    self.definer[cref_symbol] = source

    def _output(self, name, addr, size, load):
        out = Output(name, int(addr, 16), int(size, 16), int(load, 16) if load else None)
        self.outputs.append(out)
        return out

    def _input(self, out, name, addr, size, source):
        s = Section(out, name, int(addr, 16), int(size, 16), source.strip())
        out.sections.append(s)
        return s

    def _region(self, addr):
        for name, (origin, length) in self.regions.items():
            if origin <= addr < origin + length:
                return name
        return None

    def _flash_ram(self):
        """The regions that hold code and data: the one at the image's start, the other."""
        flash = ram = None
        for out in self.outputs:
            r = self._region(out.addr)
            if r and out.size and flash is None and out.load is None:
                flash = r
        for out in self.outputs:
            r = self._region(out.addr)
            if r and r != flash and out.size:
                ram = r
                break
        return flash, ram

    def breakdown(self, symbols=None, locate=None, demangle=None):
        """Rows of {unit, kind, flash, ram} and the totals; every byte is in some row.

        For sections that link-time optimisation merged, `symbols(lo, hi)` lists the
        image's symbols in [lo, hi) as (addr, size, demangled name) and `locate(addr)`
        names the source file of the code at addr; both optional."""
        flash_region, ram_region = self._flash_ram()
        rows = collections.OrderedDict()
        members = collections.defaultdict(collections.Counter)
        totals = {"flash": 0, "ram": 0, "reserve": 0}
        names = _Demangler(demangle)

        for out in self.outputs:
            region = self._region(out.addr)
            if region not in (flash_region, ram_region) or out.size == 0:
                continue
            in_ram = region == ram_region
            loaded = out.load is not None and self._region(out.load) == flash_region
            has_bits = any(not _NOBITS.match(s.name) for s in out.sections if s.size)
            if in_ram and not any(s.size for s in out.sections) and out.fill:
                totals["reserve"] += out.size
                continue
            takes_flash = (not in_ram) or (loaded and has_bits)

            def add(unit, kind, n):
                row = rows.setdefault(unit, {"unit": unit, "kind": kind, "flash": 0, "ram": 0})
                row["flash"] += n if takes_flash else 0
                row["ram"] += n if in_ram else 0

            used = 0
            for s in out.sections:
                if not s.size:
                    continue
                used += s.size
                for unit, kind, member, n in self._owners(s, names, symbols, locate):
                    if member:
                        members[unit][member] += n
                    add(unit, kind, n)
            if out.size - used:
                add("alignment padding", "other", out.size - used)
            totals["flash"] += out.size if takes_flash else 0
            totals["ram"] += out.size if in_ram else 0
        for unit, counter in members.items():
            rows[unit]["members"] = [m for m, _ in counter.most_common()]
        return list(rows.values()), totals

    def _owners(self, s, names, symbols, locate):
        """(unit, kind, archive member, bytes) for the parts of input section s."""
        src = s.source
        m = _ARCHIVE.search(src)
        if m:
            return [(m.group(1), "library", m.group(2), s.size)]
        base = os.path.basename(src)
        if base.startswith("crt") and base.endswith(".o"):
            return [("C run-time start files (crt*.o)", "library", base, s.size)]
        if src == "linker stubs":
            return [("linker stubs", "other", None, s.size)]
        if _LTRANS.search(src):
            return [(u, "module" if u != _UNKNOWN else "other", None, n)
                    for u, n in self._lto_owners(s, names, symbols, locate)]
        m = _PROJECT.search(src)
        return [(m.group(1) if m else src, "module", None, s.size)]

    def _lto_owners(self, s, names, symbols, locate):
        # Split by the symbols inside the section: each owns the bytes up to the next.
        end = s.addr + s.size
        at = collections.OrderedDict()  # aliases share an address: one of them owns it
        if symbols is not None:
            for addr, _size, name in sorted(symbols(s.addr, end)):
                at.setdefault(addr, []).append(name)
        marks = [(addr, group) for addr, group in at.items()]
        if not marks:
            whole = self._section_owner(s, names)
            if whole is None and locate is not None and s.name.startswith(".text"):
                whole = locate(s.addr)
            return [(whole or _UNKNOWN, s.size)]
        parts = collections.Counter()
        if marks[0][0] > s.addr:
            first = self._section_owner(s, names) or (locate(s.addr) if locate else None)
            parts[first or _UNKNOWN] += marks[0][0] - s.addr
        code = s.name.startswith(".text")
        for i, (addr, group) in enumerate(marks):
            nxt = marks[i + 1][0] if i + 1 < len(marks) else end
            # Code: the debug line table knows its file best; data: the cross reference.
            owner = locate(addr) if code and locate is not None else None
            if owner is None:
                owner = next((o for o in map(self._defined_in, group) if o), None)
            parts[owner or _UNKNOWN] += nxt - addr
        return list(parts.items())

    def _section_owner(self, s, names):
        candidates = list(s.symbols)
        for kind in _KINDS:
            if s.name.startswith(kind):
                candidates.append(names(_strip_clone(s.name[len(kind):])))
        for c in candidates:
            owner = self._defined_in(c)
            if owner:
                return owner
        return None

    def _defined_in(self, symbol):
        # A function's static local (f(args)::name) belongs to f's file: try the name,
        # then each enclosing scope, innermost first.
        tried = [symbol]
        depth = 0
        for i in range(len(symbol) - 1, 0, -1):
            ch = symbol[i]
            if ch in ")>":
                depth += 1
            elif ch in "(<":
                depth -= 1
            elif ch == ":" and symbol[i - 1] == ":" and depth == 0:
                tried.append(symbol[:i - 1])
        for t in tried:
            src = self.definer.get(t)
            m = _PROJECT.search(src) if src else None
            if m:
                return m.group(1)
        return None


def _strip_clone(name):
    return re.sub(r"\.(str\d+\.\d+|cst\d+|constprop\.\d+|isra\.\d+|part\.\d+)$", "", name)


class _Demangler:
    """Itanium C++ names to the form the cross reference table prints, memoised."""

    def __init__(self, fn):
        self.fn = fn
        self.cache = {}

    def __call__(self, name):
        if not name.startswith("_Z") or self.fn is None:
            return name
        if name not in self.cache:
            self.cache[name] = self.fn(name)
        return self.cache[name]


def cxxfilt(names):
    """Demangles a batch of names with binutils' c++filt (one process)."""
    import subprocess
    r = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True, check=True)
    return r.stdout.splitlines()


def batch_demangler(map_text):
    """A demangle function primed with every mangled section suffix in the map."""
    found = sorted(set(re.findall(r"^ \.\w+\.(_Z[\w.$]+)", map_text, re.M)))
    plain = [_strip_clone(n) for n in found]
    table = dict(zip(plain, cxxfilt(plain))) if plain else {}
    return lambda n: table.get(n, n)
