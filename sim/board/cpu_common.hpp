// What every CPU that runs the firmware on the board shares: how a trap is reported, and
// running until something holds.
#pragma once

#include <algorithm>
#include <string>

#include "time.hpp"

namespace sim {

// The firmware stopped for good in a trap loop (Error_Handler, a fault handler,
// Default_Handler): which one, and when.
struct Trapped {
    std::string handler;
    Time time;
};

// Mixed into a CPU class that has board() and run_until(Time).
template <class Cpu>
class RunsUntilTrue {
  public:
    // Runs until `pred()` holds or `limit` of board time has passed, looking after every
    // `step` of board time. Returns whether pred held.
    template <class Pred>
    bool run_until_true(Pred pred, Time limit, Time step = 1 * ms) {
        Cpu& cpu = static_cast<Cpu&>(*this);
        const Time end = cpu.board().now() + limit;
        while (!pred()) {
            if (cpu.board().now() >= end) return false;
            cpu.run_until(std::min(end, cpu.board().now() + step));
        }
        return true;
    }
};

}  // namespace sim
