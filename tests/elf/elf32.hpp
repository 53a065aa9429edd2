// A small reader for little-endian ELF32 files: sections, symbols, load segments and the
// bytes behind an address. Enough to check a firmware image without a library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace elf {

// `addr` is where the section sits in the target's memory, `offset` where its bytes sit in the
// file; word_at() translates between the two.
struct Section {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t addr = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct Symbol {
    std::string name;
    // For a Thumb function on ARM, bit 0 of the value is set, so it is one more than the address
    // of the first instruction.
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::uint8_t bind = 0;  // STB_*
    std::uint8_t type = 0;  // STT_*
    std::uint16_t shndx = 0;
};

// parse() fills this by position from the first six words of a program header, so the members must
// stay in this order.
struct Segment {
    std::uint32_t type = 0;
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t paddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
};

inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_SYMTAB = 2;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHF_ALLOC = 0x2;
inline constexpr std::uint32_t PT_LOAD = 1;
inline constexpr std::uint8_t STB_GLOBAL = 1;
inline constexpr std::uint8_t STB_WEAK = 2;
inline constexpr std::uint8_t STT_FUNC = 2;
// A reserved marker for absolute symbols, not an index into sections().
inline constexpr std::uint16_t SHN_ABS = 0xFFF1;
inline constexpr std::uint16_t EM_ARM = 40;

class File {
  public:
    // Reads the whole file into memory and parses it at once; any failure throws, so an existing
    // File has passed every check in parse().
    explicit File(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path);
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
        parse();
    }

    std::uint16_t machine() const { return machine_; }
    std::uint32_t entry() const { return entry_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    const std::vector<Segment>& segments() const { return segments_; }

    std::optional<Section> section(const std::string& name) const {
        for (const auto& s : sections_)
            if (s.name == name) return s;
        return std::nullopt;
    }
    std::optional<Symbol> symbol(const std::string& name) const {
        // A global or weak definition wins over a local of the same name.
        std::optional<Symbol> found;
        for (const auto& s : symbols_) {
            if (s.name != name) continue;
            if (s.bind == STB_GLOBAL || s.bind == STB_WEAK) return s;
            // Only the first local is remembered, and it is returned only if the rest of the table
            // holds no global or weak symbol of that name.
            if (!found) found = s;
        }
        return found;
    }

    // The little-endian word at `addr` as the loaded image holds it (section contents).
    std::uint32_t word_at(std::uint32_t addr) const {
        for (const auto& s : sections_) {
            // NOBITS sections have addresses but no bytes in the file, and sections without
            // SHF_ALLOC are not part of the loaded image, so their address fields must not match.
            if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS) continue;
            // The whole word must lie in one section: in 8 bytes at 0x08000000, address 0x08000004
            // is found and 0x08000006 is not. Testing addr >= s.addr first keeps the unsigned
            // subtraction from wrapping.
            if (addr >= s.addr && addr - s.addr + 4 <= s.size) return u32(s.offset + addr - s.addr);
        }
        throw std::out_of_range("no section holds address " + std::to_string(addr));
    }
    // Works like word_at() but needs only two bytes, so it can also read the last halfword of a
    // section.
    std::uint16_t half_at(std::uint32_t addr) const {
        for (const auto& s : sections_) {
            if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS) continue;
            if (addr >= s.addr && addr - s.addr + 2 <= s.size) return u16(s.offset + addr - s.addr);
        }
        throw std::out_of_range("no section holds address " + std::to_string(addr));
    }

  private:
    void need(std::size_t off, std::size_t len) const {
        // Compares the length with what is left after `off` instead of adding the two, because a
        // sum of large values could wrap and pass.
        if (off > bytes_.size() || len > bytes_.size() - off)
            throw std::runtime_error("truncated ELF file");
    }
    std::uint32_t u32(std::size_t off) const {
        need(off, 4);
        std::uint32_t v = 0;
        // Goes from the highest byte down: 78 56 34 12 in the file becomes 0x12345678. The cast
        // matters where char is signed, as a byte of 0x80 or more would otherwise spread ones over
        // the upper bits.
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes_[off + i]);
        return v;
    }
    std::uint16_t u16(std::size_t off) const {
        need(off, 2);
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes_[off]) |
                                          static_cast<unsigned char>(bytes_[off + 1]) << 8);
    }
    std::uint8_t u8(std::size_t off) const {
        need(off, 1);
        return static_cast<std::uint8_t>(bytes_[off]);
    }
    std::string cstr(std::size_t off) const {
        need(off, 1);
        // Despite its name, `end` points at the string's first character; `nul` marks where it
        // stops.
        const auto end = bytes_.begin() + static_cast<std::ptrdiff_t>(off);
        const auto nul = std::find(end, bytes_.end(), '\0');
        if (nul == bytes_.end()) throw std::runtime_error("unterminated ELF string");
        return std::string(end, nul);
    }

    void parse() {
        // An ELF32 header is 52 bytes long; the fixed offsets read below all lie within it.
        need(0, 52);
        // The literal is in two pieces because a hex escape takes every hex digit that follows:
        // "\x7fELF" would swallow the E.
        if (std::memcmp(bytes_.data(),
                        "\x7f"
                        "ELF",
                        4) != 0)
            throw std::runtime_error("not ELF");
        if (u8(4) != 1) throw std::runtime_error("not ELF32");
        if (u8(5) != 1) throw std::runtime_error("not little-endian");
        machine_ = u16(18);
        entry_ = u32(24);
        const std::uint32_t phoff = u32(28), shoff = u32(32);
        const std::uint16_t phentsize = u16(42), phnum = u16(44);
        const std::uint16_t shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
        // 40 and 32 bytes are the standard sizes of the two header kinds. Larger entries are
        // accepted, since the loops step by the size the file gives.
        if (shnum != 0 && shentsize < 40) throw std::runtime_error("bad section header size");
        if (phnum != 0 && phentsize < 32) throw std::runtime_error("bad program header size");

        // Names live in a section that may come later in the table, so their offsets are kept
        // until all headers are read.
        std::vector<std::uint32_t> name_offsets;
        for (std::uint32_t i = 0; i < shnum; ++i) {
            const std::size_t h = shoff + std::size_t{i} * shentsize;
            name_offsets.push_back(u32(h));
            Section s;
            s.type = u32(h + 4);
            s.flags = u32(h + 8);
            s.addr = u32(h + 12);
            s.offset = u32(h + 16);
            s.size = u32(h + 20);
            // A NOBITS section may claim any size, as it takes no room in the file.
            if (s.type != SHT_NOBITS) need(s.offset, s.size);
            sections_.push_back(s);
        }
        // This also refuses a file without sections, since any index is then out of range.
        if (shstrndx >= sections_.size()) throw std::runtime_error("no section name table");
        for (std::size_t i = 0; i < sections_.size(); ++i)
            sections_[i].name = cstr(sections_[shstrndx].offset + name_offsets[i]);

        for (std::uint32_t i = 0; i < phnum; ++i) {
            const std::size_t h = phoff + std::size_t{i} * phentsize;
            segments_.push_back(
                {u32(h), u32(h + 4), u32(h + 8), u32(h + 12), u32(h + 16), u32(h + 20)});
        }

        for (std::size_t i = 0; i < sections_.size(); ++i) {
            if (sections_[i].type != SHT_SYMTAB) continue;
            const std::size_t h = shoff + i * shentsize;
            // The link field, the index of the symbols' string table, is not kept in Section, so
            // it is read from the header again.
            const std::uint32_t link = u32(h + 24);
            if (link >= sections_.size()) throw std::runtime_error("bad symbol string table");
            const Section& tab = sections_[i];
            const Section& str = sections_[link];
            // Each symbol entry is 16 bytes. A partial one at the end is ignored: a table of 40
            // bytes yields entries at 0 and 16.
            for (std::uint32_t off = 0; off + 16 <= tab.size; off += 16) {
                const std::size_t e = tab.offset + off;
                Symbol s;
                s.name = cstr(str.offset + u32(e));
                s.value = u32(e + 4);
                s.size = u32(e + 8);
                // Binding and type share one byte: 0x12 splits into 1 (STB_GLOBAL) and 2
                // (STT_FUNC).
                s.bind = static_cast<std::uint8_t>(u8(e + 12) >> 4);
                s.type = static_cast<std::uint8_t>(u8(e + 12) & 0xF);
                s.shndx = u16(e + 14);
                symbols_.push_back(s);
            }
        }
    }

    // Kept after parsing because word_at() and half_at() read from it on demand.
    std::vector<char> bytes_;
    std::uint16_t machine_ = 0;
    std::uint32_t entry_ = 0;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<Segment> segments_;
};

}  // namespace elf
