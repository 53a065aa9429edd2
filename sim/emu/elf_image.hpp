// The parts of a little-endian ARM ELF32 file that the emulator needs: the bytes to place
// in memory (PT_LOAD segments, at their load addresses) and the function symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ElfImage {
    struct Chunk {
        std::uint32_t addr = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct Symbol {
        std::string name;
        std::uint32_t value = 0;  // Thumb functions carry bit 0
        std::uint32_t size = 0;
        bool func = false;
        bool weak = false;
        bool global = false;
    };

    std::vector<Chunk> chunks;
    std::vector<Symbol> symbols;

    // A global or weak definition wins over a local one of the same name.
    std::optional<Symbol> symbol(const std::string& name) const;

    // Throws std::runtime_error with the reason when the file is not an ARM ELF32 image.
    static ElfImage load(const std::string& path);
};

}  // namespace sim
