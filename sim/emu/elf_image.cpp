#include "elf_image.hpp"

#include <filesystem>
#include <stdexcept>

#include "elf_file.hpp"

namespace sim {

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
    if (!std::filesystem::is_regular_file(path))
        throw std::runtime_error("cannot open firmware image " + path);
    const ElfFile file(path);
    if (file.machine() != EM_ARM) throw std::runtime_error(path + ": not an ARM image");

    ElfImage img;
    for (const auto& seg : file.segments()) {
        // Zero-initialised memory has no bytes in the file: the start-up code clears it.
        if (seg.type != PT_LOAD || seg.filesz == 0) continue;
        // The load address: initialised data sits in flash until the start-up code copies it.
        const std::uint8_t* p = file.bytes(seg.offset, seg.filesz);
        img.chunks.push_back(Chunk{seg.paddr, {p, p + seg.filesz}});
    }
    for (const auto& s : file.symbols()) {
        if (s.name.empty()) continue;
        img.symbols.push_back({s.name, s.value, s.size, s.type == STT_FUNC, s.bind == STB_WEAK,
                               s.bind == STB_GLOBAL});
    }
    return img;
}

}  // namespace sim
