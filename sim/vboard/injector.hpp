// Line errors put on USART2's receiver by hand, at chosen board times.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board.hpp"
#include "options.hpp"
#include "serial_peer.hpp"

namespace vboard {

// Each fault goes onto the line from `peer` at its time, or once the frame then on the
// line has ended; `report` gets the board time the faulty frame starts and what it is.
void schedule_injections(sim::Board& board, sim::LinePeer& peer,
                         const std::vector<Injection>& injections,
                         std::function<void(sim::Time, const std::string&)> report);

}  // namespace vboard
