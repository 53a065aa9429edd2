#include "usart.hpp"

#include "board.hpp"

namespace sim {

Usart::Usart(Board& board) : Model(board, "USART2") {}
std::uint32_t Usart::read(std::uint32_t) {
    warn("not modelled yet");
    return 0;
}
void Usart::write(std::uint32_t, std::uint32_t) { warn("not modelled yet"); }
void Usart::clock_changed() {}

}  // namespace sim
