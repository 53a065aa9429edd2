#include "image_check.hpp"

#include <cstdio>
#include <cstring>

#include "emu_cpu.hpp"

namespace vboard {

namespace {

using sim::EmuCpu;

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

bool in_flash(std::uint32_t addr, std::size_t n) {
    return addr >= EmuCpu::kFlashBase && addr - EmuCpu::kFlashBase <= EmuCpu::kFlashSize &&
           n <= EmuCpu::kFlashSize - (addr - EmuCpu::kFlashBase);
}

}  // namespace

std::string chip_image_problem(const sim::ElfImage& image) {
    const sim::ElfImage::Chunk* vectors = nullptr;
    for (const auto& c : image.chunks) {
        if (!in_flash(c.addr, c.bytes.size())) {
            return "bytes loaded at " + hex(c.addr) + ", outside this chip's 512 KB of flash at " +
                   hex(EmuCpu::kFlashBase);
        }
        if (c.addr == EmuCpu::kFlashBase) vectors = &c;
    }
    if (vectors == nullptr || vectors->bytes.size() < 8) {
        return "no vector table at " + hex(EmuCpu::kFlashBase) +
               " (linked for another part, or behind a boot loader)";
    }
    std::uint32_t sp = 0, reset = 0;
    std::memcpy(&sp, vectors->bytes.data(), 4);
    std::memcpy(&reset, vectors->bytes.data() + 4, 4);
    if (sp <= EmuCpu::kRamBase || sp > EmuCpu::kRamBase + EmuCpu::kRamSize || (sp & 3u) != 0) {
        return "initial stack pointer " + hex(sp) + ", not in this chip's 128 KB of RAM";
    }
    if ((reset & 1u) == 0 || !in_flash(reset & ~1u, 2)) {
        return "reset vector " + hex(reset) + ", not a Thumb address in flash";
    }
    return {};
}

}  // namespace vboard
