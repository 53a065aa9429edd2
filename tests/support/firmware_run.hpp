// The whole firmware running on a fresh virtual board, from reset.
#pragma once

#include <stdexcept>

#include "board.hpp"
#include "native_cpu.hpp"

int firmware_main();

namespace test {

inline void firmware_entry() {
    firmware_main();
}

struct FirmwareRun {
    sim::Board board;
    sim::NativeCpu cpu;
    explicit FirmwareRun(sim::BoardConfig config = {}) : board(config), cpu(board) {
        // The firmware's variables are this process's globals: a second boot would start
        // from what the first one left.
        static bool booted = false;
        if (booted) {
            throw std::logic_error(
                "the firmware boots once per process: run tests through ctest, or one at a "
                "time with --gtest_filter");
        }
        booted = true;
        cpu.start(firmware_entry);
    }
};

}  // namespace test
