#include "bus.hpp"

#include <algorithm>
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

const Bus::Region* Bus::find(std::uint32_t addr) const {
    return const_cast<Bus*>(this)->find(addr);
}

std::optional<std::uint32_t> Bus::peek(std::uint32_t addr) const {
    const Region* r = find(addr);
    if (r == nullptr || (addr & 3) != 0) return std::nullopt;
    return r->model->peek_register(addr - r->base);
}

std::vector<PeripheralView> Bus::peripherals() const {
    std::vector<PeripheralView> v;
    for (const auto& r : regions_) {
        v.push_back(PeripheralView{r.model->name(), r.base, r.model->registers()});
    }
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
    return v;
}

bool Bus::clocked(std::uint32_t addr) const {
    const Region* r = find(addr);
    return r != nullptr && (!r->clocked || r->clocked());
}

int Bus::on_access(AccessSink sink) {
    access_sinks_.emplace(next_sink_, std::move(sink));
    return next_sink_++;
}

void Bus::remove_access_listener(int token) {
    access_sinks_.erase(token);
}

void Bus::report(const Region& r, bool write, std::uint32_t addr, std::uint32_t before,
                 std::uint32_t value) {
    const RegisterAccess a{board_.now(),
                           pc_source_ ? pc_source_() : 0,
                           write,
                           addr,
                           before,
                           value,
                           r.model->peek_register(addr - r.base).value_or(0)};
    for (auto& [token, sink] : access_sinks_) sink(a);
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
    if (access_sinks_.empty()) return r->model->read(addr - r->base);
    const std::uint32_t before = r->model->peek_register(addr - r->base).value_or(0);
    const std::uint32_t v = r->model->read(addr - r->base);
    report(*r, false, addr, before, v);
    return v;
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
    if (access_sinks_.empty()) {
        r->model->write(addr - r->base, value);
        return;
    }
    const std::uint32_t before = r->model->peek_register(addr - r->base).value_or(0);
    r->model->write(addr - r->base, value);
    report(*r, true, addr, before, value);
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
