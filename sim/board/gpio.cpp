#include "gpio.hpp"

#include <string>

#include "board.hpp"

namespace sim {

Gpio::Gpio(Board& board, int port) : Model(board, std::string("GPIO") + char('A' + port)), port_(port) {}
std::uint32_t Gpio::read(std::uint32_t) {
    warn("not modelled yet");
    return 0;
}
void Gpio::write(std::uint32_t, std::uint32_t) { warn("not modelled yet"); }

}  // namespace sim
