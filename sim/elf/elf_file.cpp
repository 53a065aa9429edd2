#include "elf_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <type_traits>

namespace sim {

namespace {

// One read of the whole file: a byte-at-a-time copy takes seconds on a large file that a user
// gives by mistake (a host program, say), before its first bytes can refuse it.
std::vector<std::uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path);
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot read " + path);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        throw std::runtime_error("cannot read " + path);
    return bytes;
}

}  // namespace

ElfFile::ElfFile(const std::string& path) : ElfFile(slurp(path), path) {}

ElfFile::ElfFile(std::vector<std::uint8_t> bytes, std::string name)
    : bytes_(std::move(bytes)), name_(std::move(name)) {
    parse();
}

void ElfFile::need(std::size_t offset, std::size_t n) const {
    if (offset > bytes_.size() || n > bytes_.size() - offset) fail("truncated ELF file");
}

void ElfFile::fail(const std::string& why) const {
    throw std::runtime_error(name_ + ": " + why);
}

// The structures of <elf.h> in the file's byte order, which parse() has checked is the
// host's (little-endian on every host we build for).
template <class T>
T ElfFile::read(std::size_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    need(offset, sizeof(T));
    T v;
    std::memcpy(&v, bytes_.data() + offset, sizeof(T));
    return v;
}

std::string ElfFile::cstr(std::size_t offset) const {
    need(offset, 1);
    const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto nul = std::find(begin, bytes_.end(), std::uint8_t{0});
    if (nul == bytes_.end()) fail("unterminated string in the ELF file");
    return {begin, nul};
}

const std::uint8_t* ElfFile::bytes(std::uint32_t offset, std::uint32_t n) const {
    need(offset, n);
    return bytes_.data() + offset;
}

void ElfFile::parse() {
    static_assert(std::endian::native == std::endian::little,
                  "the reader assumes a little-endian host");
    if (bytes_.size() < EI_NIDENT || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
        fail("not an ELF file");
    if (bytes_[EI_CLASS] != ELFCLASS32 || bytes_[EI_DATA] != ELFDATA2LSB)
        fail("not a little-endian ELF32 file");
    const auto eh = read<Elf32_Ehdr>(0);
    machine_ = eh.e_machine;
    entry_ = eh.e_entry;
    if (eh.e_shnum != 0 && eh.e_shentsize < sizeof(Elf32_Shdr)) fail("bad section header size");
    if (eh.e_phnum != 0 && eh.e_phentsize < sizeof(Elf32_Phdr)) fail("bad program header size");

    std::vector<std::uint32_t> name_offsets;
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const auto sh = read<Elf32_Shdr>(eh.e_shoff + i * eh.e_shentsize);
        if (sh.sh_type != SHT_NOBITS) need(sh.sh_offset, sh.sh_size);
        name_offsets.push_back(sh.sh_name);
        sections_.push_back(
            {{}, sh.sh_type, sh.sh_flags, sh.sh_addr, sh.sh_offset, sh.sh_size, sh.sh_link});
    }
    if (!sections_.empty()) {
        if (eh.e_shstrndx >= sections_.size()) fail("no section name table");
        const std::uint32_t names = sections_[eh.e_shstrndx].offset;
        for (std::size_t i = 0; i < sections_.size(); ++i)
            sections_[i].name = cstr(std::size_t{names} + name_offsets[i]);
    }

    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        const auto ph = read<Elf32_Phdr>(eh.e_phoff + i * eh.e_phentsize);
        segments_.push_back(
            {ph.p_type, ph.p_offset, ph.p_vaddr, ph.p_paddr, ph.p_filesz, ph.p_memsz});
    }

    for (const Section& tab : sections_) {
        if (tab.type != SHT_SYMTAB) continue;
        if (tab.link >= sections_.size()) fail("bad symbol string table");
        const Section& str = sections_[tab.link];
        for (std::uint32_t off = 0; off + sizeof(Elf32_Sym) <= tab.size; off += sizeof(Elf32_Sym)) {
            const auto st = read<Elf32_Sym>(std::size_t{tab.offset} + off);
            symbols_.push_back({cstr(std::size_t{str.offset} + st.st_name), st.st_value, st.st_size,
                                static_cast<std::uint8_t>(ELF32_ST_BIND(st.st_info)),
                                static_cast<std::uint8_t>(ELF32_ST_TYPE(st.st_info)), st.st_shndx});
        }
    }
}

std::optional<ElfFile::Section> ElfFile::section(const std::string& name) const {
    for (const auto& s : sections_)
        if (s.name == name) return s;
    return std::nullopt;
}

std::optional<ElfFile::Symbol> ElfFile::symbol(const std::string& name) const {
    std::optional<Symbol> found;
    for (const auto& s : symbols_) {
        if (s.name != name) continue;
        if (s.bind == STB_GLOBAL || s.bind == STB_WEAK) return s;
        if (!found) found = s;
    }
    return found;
}

template <class T>
T ElfFile::at(std::uint32_t addr) const {
    for (const auto& s : sections_) {
        if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS) continue;
        if (addr >= s.addr && s.size >= sizeof(T) && addr - s.addr <= s.size - sizeof(T))
            return read<T>(std::size_t{s.offset} + (addr - s.addr));
    }
    throw std::out_of_range("no section holds address " + std::to_string(addr));
}

template std::uint32_t ElfFile::at<std::uint32_t>(std::uint32_t) const;
template std::uint16_t ElfFile::at<std::uint16_t>(std::uint32_t) const;

}  // namespace sim
