// The whole firmware running on a fresh virtual board, from reset.
#pragma once

#include "board.hpp"
#include "native_cpu.hpp"

int firmware_main();

namespace test {

inline void firmware_entry() { firmware_main(); }

struct FirmwareRun {
    sim::Board board;
    sim::NativeCpu cpu;
    explicit FirmwareRun(sim::BoardConfig config = {}) : board(config), cpu(board) {
        cpu.start(firmware_entry);
    }
};

}  // namespace test
