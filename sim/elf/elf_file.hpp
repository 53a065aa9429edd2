// The one ELF32 reader of the tree: sections, symbols, load segments and the bytes behind an
// address of a little-endian file, laid out by glibc's <elf.h>. The emulator loads images
// through it; the image checks and the tools read sections and symbols with it.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class ElfFile {
  public:
    struct Section {
        std::string name;
        std::uint32_t type = 0;   // SHT_*
        std::uint32_t flags = 0;  // SHF_*
        std::uint32_t addr = 0;
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        std::uint32_t link = 0;
    };
    struct Symbol {
        std::string name;
        std::uint32_t value = 0;  // Thumb functions carry bit 0
        std::uint32_t size = 0;
        std::uint8_t bind = 0;  // STB_*
        std::uint8_t type = 0;  // STT_*
        std::uint16_t shndx = 0;
    };
    struct Segment {
        std::uint32_t type = 0;  // PT_*
        std::uint32_t offset = 0;
        std::uint32_t vaddr = 0;
        std::uint32_t paddr = 0;
        std::uint32_t filesz = 0;
        std::uint32_t memsz = 0;
    };

    // Throws std::runtime_error naming the file and the reason when it cannot be read or is
    // not a little-endian ELF32 file. The machine is not checked: see machine().
    explicit ElfFile(const std::string& path);
    ElfFile(std::vector<std::uint8_t> bytes, std::string name);

    std::uint16_t machine() const { return machine_; }
    std::uint32_t entry() const { return entry_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    const std::vector<Segment>& segments() const { return segments_; }

    std::optional<Section> section(const std::string& name) const;
    // A global or weak definition wins over a local one of the same name.
    std::optional<Symbol> symbol(const std::string& name) const;
    // The little-endian word at `addr` as the loaded image holds it (allocated sections with
    // contents); throws std::out_of_range when none holds it.
    std::uint32_t word_at(std::uint32_t addr) const { return at<std::uint32_t>(addr); }
    std::uint16_t half_at(std::uint32_t addr) const { return at<std::uint16_t>(addr); }
    // The file's bytes [offset, offset + n), bounds checked.
    const std::uint8_t* bytes(std::uint32_t offset, std::uint32_t n) const;

  private:
    template <class T>
    T at(std::uint32_t addr) const;
    template <class T>
    T read(std::size_t offset) const;
    std::string cstr(std::size_t offset) const;
    void need(std::size_t offset, std::size_t n) const;
    [[noreturn]] void fail(const std::string& why) const;
    void parse();

    std::vector<std::uint8_t> bytes_;
    std::string name_;
    std::uint16_t machine_ = 0;
    std::uint32_t entry_ = 0;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<Segment> segments_;
};

}  // namespace sim
