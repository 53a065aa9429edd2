#include "registers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace sim {

RegisterIndex::RegisterIndex(std::vector<PeripheralView> peripherals)
    : peripherals_(std::move(peripherals)) {
    for (const PeripheralView& p : peripherals_) {
        for (const RegisterDecl& r : p.registers)
            by_address_.emplace(p.base + r.offset, Entry{&p, &r});
    }
}

std::optional<RegisterIndex::Entry> RegisterIndex::find(std::uint32_t address) const {
    const auto it = by_address_.find(address);
    if (it == by_address_.end()) return std::nullopt;
    return it->second;
}

const PeripheralView* RegisterIndex::peripheral(std::string_view name) const {
    const auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const PeripheralView& p : peripherals_) {
        if (same(p.name, name)) return &p;
    }
    return nullptr;
}

std::string changed_fields(const RegisterDecl& r, std::uint32_t a, std::uint32_t b) {
    std::string s;
    char buf[96];
    for (const FieldDecl& f : r.fields) {
        if (f.of(a) == f.of(b)) continue;
        std::snprintf(buf, sizeof buf, f.width == 1 ? "%s%.*s=%u->%u" : "%s%.*s=0x%X->0x%X",
                      s.empty() ? "" : " ", static_cast<int>(f.name.size()), f.name.data(), f.of(a),
                      f.of(b));
        s += buf;
    }
    if (r.fields.empty() && a != b) {
        std::snprintf(buf, sizeof buf, "0x%08X->0x%08X", a, b);
        s += buf;
    }
    return s;
}

}  // namespace sim
