// Not modelled: programming, option bytes, the cache resets' effect.
#include "flash.hpp"

#include "board.hpp"

namespace sim {

FlashIf::FlashIf(Board& board) : Model(board, "FLASH") {}

unsigned FlashIf::latency_needed(std::uint64_t hclk) {
    constexpr std::uint64_t step = 30'000'000;
    if (hclk == 0) return 0;
    return static_cast<unsigned>((hclk - 1) / step);
}

void FlashIf::check_latency() {
    const std::uint64_t hclk = board_.rcc.hclk_hz();
    if (latency() < latency_needed(hclk)) {
        warn("latency " + std::to_string(latency()) + " is too low for HCLK " +
             std::to_string(hclk) + " Hz (needs " + std::to_string(latency_needed(hclk)) + ")");
    }
}

std::uint32_t FlashIf::read(std::uint32_t off) {
    if (off == 0) return acr_;
    if (off == 0x10) return 0x80000000u;  // CR: locked
    if (off == 0x0C) return 0;
    warn("read of a FLASH register that is not modelled");
    return 0;
}

void FlashIf::write(std::uint32_t off, std::uint32_t value) {
    if (off != 0) {
        warn("write to a FLASH register that is not modelled");
        return;
    }
    if ((value & (1u << 11)) && (value & (1u << 9))) warn("ICRST set while ICEN is on");
    if ((value & (1u << 12)) && (value & (1u << 10))) warn("DCRST set while DCEN is on");
    acr_ = value & 0x170Fu;
    check_latency();
}

}  // namespace sim
