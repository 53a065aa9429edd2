// Register maps as data: each model declares its registers (the reference manual's names,
// offsets, fields), so that a trace, a register view and tests name them the same way
// from the one place the model itself is written against.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "time.hpp"

namespace sim {

struct FieldDecl {
    std::string_view name;
    std::uint8_t lsb;
    std::uint8_t width;
    std::uint32_t mask() const { return (width >= 32 ? ~0u : ((1u << width) - 1u)) << lsb; }
    std::uint32_t of(std::uint32_t value) const { return (value & mask()) >> lsb; }
};

struct RegisterDecl {
    std::string_view name;
    std::uint32_t offset;
    std::span<const FieldDecl> fields;
};

struct PeripheralView {
    std::string_view name;
    std::uint32_t base;
    std::span<const RegisterDecl> registers;
};

// A firmware access to a peripheral register, as the bus carried it.
struct RegisterAccess {
    Time time;
    std::uint32_t pc;  // the accessing instruction on the emulated CPU; 0 where unknown
    bool write;
    std::uint32_t address;
    std::uint32_t before;  // the register as a peek saw it just before the access
    std::uint32_t value;   // what was read or written
    std::uint32_t after;   // and just after
};

// Fields and registers whose names are numbered (MODER0..MODER15, BKP0R..BKP19R): built once
// into storage that lives as long as the program, so that the declarations can point at it.
class DeclStore {
  public:
    // `count` fields PREFIX<first>.. PREFIX<first+count-1> (SUFFIX appended), each `width`
    // bits wide, the first at bit `lsb`, one every `step` bits.
    std::span<const FieldDecl> numbered(std::string_view prefix, int count, int width, int lsb,
                                        int step, int first = 0, std::string_view suffix = {}) {
        std::vector<FieldDecl>& v = fields_.emplace_back();
        for (int i = 0; i < count; ++i) {
            v.push_back(FieldDecl{name(prefix, first + i, suffix), static_cast<std::uint8_t>(lsb),
                                  static_cast<std::uint8_t>(width)});
            lsb += step;
        }
        return v;
    }
    std::span<const FieldDecl> join(std::span<const FieldDecl> a, std::span<const FieldDecl> b) {
        std::vector<FieldDecl>& v = fields_.emplace_back(a.begin(), a.end());
        v.insert(v.end(), b.begin(), b.end());
        return v;
    }
    std::string_view name(std::string_view prefix, int n, std::string_view suffix = {}) {
        return names_.emplace_back(std::string(prefix) + std::to_string(n) + std::string(suffix));
    }
    std::vector<RegisterDecl>& registers() { return registers_; }

  private:
    std::deque<std::string> names_;
    std::deque<std::vector<FieldDecl>> fields_;
    std::vector<RegisterDecl> registers_;
};

// Which peripheral and register an address names.
class RegisterIndex {
  public:
    struct Entry {
        const PeripheralView* peripheral;
        const RegisterDecl* reg;
    };
    explicit RegisterIndex(std::vector<PeripheralView> peripherals);
    std::optional<Entry> find(std::uint32_t address) const;
    const std::vector<PeripheralView>& peripherals() const { return peripherals_; }
    // The peripheral named `name` (case does not matter), or nullptr.
    const PeripheralView* peripheral(std::string_view name) const;

  private:
    std::vector<PeripheralView> peripherals_;
    std::unordered_map<std::uint32_t, Entry> by_address_;
};

// The fields of `r` whose value differs between `a` and `b`, as "NAME=old->new" joined by
// spaces; a register without fields that changed as a whole gives "old->new".
std::string changed_fields(const RegisterDecl& r, std::uint32_t a, std::uint32_t b);

}  // namespace sim
