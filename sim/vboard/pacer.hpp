// Board time against the wall clock: board time = board0 + factor x (wall - wall0). The
// reference is re-based whenever the board did not run for a while (a held core), so that
// the board neither races to catch up nor counts the pause.
#pragma once

#include <chrono>

#include "time.hpp"

namespace vboard {

using WallClock = std::chrono::steady_clock;

class Pacer {
  public:
    // `factor` board seconds per wall second; 0: unpaced, as fast as the host goes.
    explicit Pacer(double factor = 1.0) : factor_(factor) {}

    bool paced() const { return factor_ > 0; }
    double factor() const { return factor_; }
    // From now on, wall time `wall` stands for board time `board`.
    void rebase(sim::Time board, WallClock::time_point wall = WallClock::now()) {
        board0_ = board;
        wall0_ = wall;
    }
    sim::Time board_at(WallClock::time_point wall) const {
        if (wall <= wall0_) return board0_;
        const double ns = std::chrono::duration<double, std::nano>(wall - wall0_).count();
        return board0_ + static_cast<sim::Time>(ns * factor_ * static_cast<double>(sim::ns));
    }
    WallClock::time_point wall_at(sim::Time board) const {
        if (board <= board0_) return wall0_;
        const double ns =
            static_cast<double>(board - board0_) / factor_ / static_cast<double>(sim::ns);
        return wall0_ + std::chrono::nanoseconds(static_cast<long long>(ns));
    }

  private:
    double factor_;
    sim::Time board0_ = 0;
    WallClock::time_point wall0_ = WallClock::now();
};

}  // namespace vboard
