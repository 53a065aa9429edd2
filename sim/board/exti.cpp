#include "exti.hpp"

#include "board.hpp"

namespace sim {

Exti::Exti(Board& board) : Model(board, "EXTI") {}
std::uint32_t Exti::read(std::uint32_t) {
    warn("not modelled yet");
    return 0;
}
void Exti::write(std::uint32_t, std::uint32_t) { warn("not modelled yet"); }

}  // namespace sim
