#include "elf_image.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint16_t kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint8_t kStbGlobal = 1, kStbWeak = 2;
constexpr std::uint8_t kSttFunc = 2;

class Reader {
  public:
    Reader(const std::vector<std::uint8_t>& b, const std::string& path) : b_(b), path_(path) {}
    std::uint32_t u32(std::size_t off) const {
        need(off, 4);
        return std::uint32_t{b_[off]} | std::uint32_t{b_[off + 1]} << 8 |
               std::uint32_t{b_[off + 2]} << 16 | std::uint32_t{b_[off + 3]} << 24;
    }
    std::uint16_t u16(std::size_t off) const {
        need(off, 2);
        return static_cast<std::uint16_t>(b_[off] | b_[off + 1] << 8);
    }
    std::uint8_t u8(std::size_t off) const {
        need(off, 1);
        return b_[off];
    }
    std::string str(std::size_t off) const {
        std::string s;
        while (u8(off) != 0) s += static_cast<char>(b_[off++]);
        return s;
    }
    void need(std::size_t off, std::size_t n) const {
        if (off > b_.size() || b_.size() - off < n) fail("truncated");
    }
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error(path_ + ": " + why);
    }

  private:
    const std::vector<std::uint8_t>& b_;
    const std::string& path_;
};

}  // namespace

std::optional<ElfImage::Symbol> ElfImage::symbol(const std::string& name) const {
    std::optional<Symbol> found;
    for (const auto& s : symbols) {
        if (s.name != name) continue;
        if (s.global || s.weak) return s;
        if (!found) found = s;
    }
    return found;
}

ElfImage ElfImage::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open firmware image " + path);
    const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    const Reader r(b, path);
    r.need(0, 52);
    if (std::memcmp(b.data(),
                    "\x7F"
                    "ELF",
                    4) != 0)
        r.fail("not an ELF file");
    if (b[4] != 1 || b[5] != 1) r.fail("not a little-endian ELF32 file");
    if (r.u16(18) != kEmArm) r.fail("not an ARM image");

    ElfImage img;
    const std::uint32_t phoff = r.u32(28);
    const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::size_t ph = phoff + std::size_t{i} * phentsize;
        if (r.u32(ph) != kPtLoad) continue;
        const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        if (filesz == 0) continue;  // zero-initialised memory: the start-up code clears it
        r.need(offset, filesz);
        // The load address: initialised data sits in flash until the start-up code copies it.
        img.chunks.push_back(Chunk{paddr, {b.begin() + offset, b.begin() + offset + filesz}});
    }

    const std::uint32_t shoff = r.u32(32);
    const std::uint16_t shentsize = r.u16(46), shnum = r.u16(48);
    for (std::uint16_t i = 0; i < shnum; ++i) {
        const std::size_t sh = shoff + std::size_t{i} * shentsize;
        if (r.u32(sh + 4) != kShtSymtab) continue;
        const std::uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24),
                            entsize = r.u32(sh + 36);
        const std::uint32_t strtab = r.u32(shoff + std::size_t{link} * shentsize + 16);
        if (entsize == 0) r.fail("symbol table without entry size");
        for (std::uint32_t e = 0; e + entsize <= size; e += entsize) {
            const std::size_t st = off + e;
            Symbol s;
            s.name = r.str(strtab + r.u32(st));
            if (s.name.empty()) continue;
            s.value = r.u32(st + 4);
            s.size = r.u32(st + 8);
            const std::uint8_t info = r.u8(st + 12);
            s.func = (info & 0xF) == kSttFunc;
            s.global = (info >> 4) == kStbGlobal;
            s.weak = (info >> 4) == kStbWeak;
            img.symbols.push_back(std::move(s));
        }
    }
    return img;
}

}  // namespace sim
