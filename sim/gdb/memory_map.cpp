#include "memory_map.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "rsp.hpp"

namespace gdb {

namespace {

// The 512 KB of flash: four 16 KB sectors, one of 64 KB, three of 128 KB.
struct SectorRun {
    std::uint32_t start, sector, count;
};
constexpr SectorRun kSectors[] = {
    {0x08000000, 16 * 1024, 4},
    {0x08010000, 64 * 1024, 1},
    {0x08020000, 128 * 1024, 3},
};

bool sector_aligned(std::uint32_t addr) {
    for (const auto& r : kSectors) {
        const std::uint32_t end = r.start + r.sector * r.count;
        if (addr >= r.start && addr <= end) return (addr - r.start) % r.sector == 0;
    }
    return false;
}

bool in_flash(std::uint64_t addr, std::uint64_t len) {
    return addr >= sim::EmuCpu::kFlashBase &&
           addr + len <= sim::EmuCpu::kFlashBase + sim::EmuCpu::kFlashSize;
}

std::string region(const char* type, std::uint32_t start, std::uint32_t length) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "<memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"", type,
                  start, length);
    return buf;
}

std::string build_map() {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    // Flash also answers at 0 (booting from flash): readable there, not programmable.
    x += region("rom", 0, sim::EmuCpu::kFlashSize) + "/>\n";
    for (const auto& r : kSectors) {
        char size[16];
        std::snprintf(size, sizeof size, "0x%x", r.sector);
        x += region("flash", r.start, r.sector * r.count) + ">\n<property name=\"blocksize\">" +
             size + "</property>\n</memory>\n";
    }
    x += region("ram", sim::EmuCpu::kRamBase, sim::EmuCpu::kRamSize) + "/>\n";
    x += region("ram", 0x22000000, sim::EmuCpu::kRamSize * 32) + "/>\n";  // SRAM bit-band
    x += region("ram", 0x40000000, 0x20000000) + "/>\n";  // peripherals and their bit-band
    x += region("ram", 0xE0000000, 0x100000) + "/>\n";    // the core's private bus
    x += "</memory-map>\n";
    return x;
}

}  // namespace

const std::string& memory_map_xml() {
    static const std::string xml = build_map();
    return xml;
}

bool FlashLoad::erased(std::uint64_t addr, std::uint64_t len) const {
    // The erased ranges are whole sectors in any order: step through them from `addr`.
    std::uint64_t at = addr;
    for (bool moved = true; at < addr + len && moved;) {
        moved = false;
        for (const auto& [begin, end] : erased_) {
            if (begin <= at && at < end) {
                at = end;
                moved = true;
            }
        }
    }
    return at >= addr + len;
}

std::string FlashLoad::packet(std::string_view packet, sim::EmuCpu& cpu) {
    if (packet == "vFlashDone") {
        end();
        return "OK";
    }
    std::uint64_t addr = 0, len = 0;
    if (packet.starts_with("vFlashErase:")) {
        const std::string_view args = packet.substr(12);
        const auto comma = args.find(',');
        if (comma == std::string_view::npos || !parse_hex(args.substr(0, comma), addr) ||
            !parse_hex(args.substr(comma + 1), len) || !in_flash(addr, len) ||
            !sector_aligned(static_cast<std::uint32_t>(addr)) ||
            !sector_aligned(static_cast<std::uint32_t>(addr + len))) {
            return "E01";
        }
        const std::vector<std::uint8_t> blank(len, 0xFF);
        if (!cpu.debug_write(static_cast<std::uint32_t>(addr), blank.data(), blank.size())) {
            return "E01";
        }
        erased_.emplace_back(addr, addr + len);
        return "OK";
    }
    if (packet.starts_with("vFlashWrite:")) {
        const std::string_view args = packet.substr(12);
        const auto colon = args.find(':');
        if (colon == std::string_view::npos || !parse_hex(args.substr(0, colon), addr)) {
            return "E01";
        }
        const std::string_view data = args.substr(colon + 1);
        if (!in_flash(addr, data.size()) || !erased(addr, data.size())) return "E01";
        return cpu.debug_write(static_cast<std::uint32_t>(addr),
                               reinterpret_cast<const std::uint8_t*>(data.data()), data.size())
                   ? "OK"
                   : "E01";
    }
    return "";
}

}  // namespace gdb
