#include "bus.hpp"

#include <cstdio>

#include "board.hpp"
#include "model.hpp"

namespace sim {

namespace {
constexpr std::uint32_t kBitbandBase = 0x42000000;
constexpr std::uint32_t kBitbandEnd = 0x44000000;
constexpr std::uint32_t kPeriphBase = 0x40000000;

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}
}  // namespace

void Bus::map(std::uint32_t base, std::uint32_t size, Model& model, std::function<bool()> clocked) {
    regions_.push_back(Region{base, size, &model, std::move(clocked)});
}

Bus::Region* Bus::find(std::uint32_t addr) {
    for (auto& r : regions_) {
        if (addr >= r.base && addr - r.base < r.size) return &r;
    }
    return nullptr;
}

std::uint32_t Bus::read_word(std::uint32_t addr) {
    Region* r = find(addr);
    if (r == nullptr) {
        board_.warn("read of " + hex(addr) + ": no peripheral there");
        return 0;
    }
    if ((addr & 3) != 0) {
        board_.warn(r->model->name() + ": unaligned read of " + hex(addr));
        return 0;
    }
    if (r->clocked && !r->clocked()) {
        board_.warn(r->model->name() + ": read of " + hex(addr) + " while its clock is off");
        return 0;
    }
    return r->model->read(addr - r->base);
}

void Bus::write_word(std::uint32_t addr, std::uint32_t value) {
    Region* r = find(addr);
    if (r == nullptr) {
        board_.warn("write of " + hex(value) + " to " + hex(addr) + ": no peripheral there");
        return;
    }
    if ((addr & 3) != 0) {
        board_.warn(r->model->name() + ": unaligned write to " + hex(addr));
        return;
    }
    if (r->clocked && !r->clocked()) {
        board_.warn(r->model->name() + ": write of " + hex(value) + " to " + hex(addr) +
                    " while its clock is off (ignored)");
        return;
    }
    r->model->write(addr - r->base, value);
}

std::uint32_t Bus::read(std::uint32_t addr) {
    ++reads_;
    if (addr >= kBitbandBase && addr < kBitbandEnd) {
        const std::uint32_t off = addr - kBitbandBase;
        const std::uint32_t byte = kPeriphBase + off / 32;
        const std::uint32_t bit = (byte & 3) * 8 + (off % 32) / 4;
        return (read_word(byte & ~3u) >> bit) & 1u;
    }
    return read_word(addr);
}

void Bus::write(std::uint32_t addr, std::uint32_t value) {
    ++writes_;
    if (addr >= kBitbandBase && addr < kBitbandEnd) {
        // The bus does a read-modify-write of the whole word, as the core's bit-band
        // logic does.
        const std::uint32_t off = addr - kBitbandBase;
        const std::uint32_t byte = kPeriphBase + off / 32;
        const std::uint32_t bit = (byte & 3) * 8 + (off % 32) / 4;
        const std::uint32_t word = byte & ~3u;
        std::uint32_t v = read_word(word);
        v = (value & 1u) ? (v | (1u << bit)) : (v & ~(1u << bit));
        write_word(word, v);
        return;
    }
    write_word(addr, value);
}

}  // namespace sim
