// The status LED (PA5) as the person running vboard sees it: on a terminal an indicator
// redrawn in place, otherwise one time-stamped line per change (for logs and pipes).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "board.hpp"

namespace vboard {

class LedView {
  public:
    LedView(sim::Board& board, std::FILE* out, bool in_place);
    ~LedView();
    LedView(const LedView&) = delete;
    LedView& operator=(const LedView&) = delete;

    // Redraws the indicator with the board's time now (in place only).
    void refresh();
    // Clears the indicator's line so that other output starts at the left margin; the
    // next refresh or LED change draws it again.
    void make_room();
    // Leaves the indicator on a line of its own, for the program's last words.
    void finish();
    // Text drawn after the indicator, where the cursor rests (the console's typed line).
    void set_prompt(std::string text);

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the board's signal sink
};

}  // namespace vboard
