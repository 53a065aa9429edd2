#include "rtc.hpp"

#include "board.hpp"

namespace sim {

Rtc::Rtc(Board& board) : Model(board, "RTC") {}
std::uint32_t Rtc::read(std::uint32_t) {
    warn("not modelled yet");
    return 0;
}
void Rtc::write(std::uint32_t, std::uint32_t) { warn("not modelled yet"); }
void Rtc::clock_changed() {}
void Rtc::backup_reset() {}

}  // namespace sim
