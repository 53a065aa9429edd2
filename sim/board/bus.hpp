// The board's address space as the CPU sees it. Peripheral bit-band aliases are
// translated here; an address that no model claims is a warning and reads 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "registers.hpp"

namespace sim {

class Board;
class Model;

class Bus {
  public:
    explicit Bus(Board& board) : board_(board) {}

    // `clocked` tells whether the block's clock is on; while it is off the block reads 0
    // and ignores writes, and each access is a warning.
    void map(std::uint32_t base, std::uint32_t size, Model& model,
             std::function<bool()> clocked = {});

    std::uint32_t read(std::uint32_t addr);
    void write(std::uint32_t addr, std::uint32_t value);

    // A register's content without a bus access: no clock check, no read effect, no
    // warning; nullopt where no model declares a register.
    std::optional<std::uint32_t> peek(std::uint32_t addr) const;
    // The models by base address, with their register maps.
    std::vector<PeripheralView> peripherals() const;
    // Whether the block holding `addr` has its clock on (true for blocks without a gate).
    bool clocked(std::uint32_t addr) const;

    // Every access that reaches a model, with the register before and after it. Costs a
    // test per access while nobody listens. Returns a token for remove_access_listener().
    using AccessSink = std::function<void(const RegisterAccess&)>;
    int on_access(AccessSink sink);
    void remove_access_listener(int token);
    bool access_listened() const { return !access_sinks_.empty(); }
    // Where the accessing instruction is, for the CPU that knows (the emulated one).
    void set_pc_source(std::function<std::uint32_t()> fn) { pc_source_ = std::move(fn); }

    // Counts of accesses, for the board's idle detection and for benches.
    std::uint64_t reads() const { return reads_; }
    std::uint64_t writes() const { return writes_; }

  private:
    struct Region {
        std::uint32_t base;
        std::uint32_t size;
        Model* model;
        std::function<bool()> clocked;
    };
    Region* find(std::uint32_t addr);
    const Region* find(std::uint32_t addr) const;
    void report(const Region& r, bool write, std::uint32_t addr, std::uint32_t before,
                std::uint32_t value);
    std::uint32_t read_word(std::uint32_t addr);
    void write_word(std::uint32_t addr, std::uint32_t value);

    Board& board_;
    std::vector<Region> regions_;
    std::uint64_t reads_ = 0;
    std::uint64_t writes_ = 0;
    std::map<int, AccessSink> access_sinks_;
    int next_sink_ = 1;
    std::function<std::uint32_t()> pc_source_;
};

}  // namespace sim
