// The board's address space as the CPU sees it. Peripheral bit-band aliases are
// translated here; an address that no model claims is a warning and reads 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    std::uint32_t read_word(std::uint32_t addr);
    void write_word(std::uint32_t addr, std::uint32_t value);

    Board& board_;
    std::vector<Region> regions_;
    std::uint64_t reads_ = 0;
    std::uint64_t writes_ = 0;
};

}  // namespace sim
