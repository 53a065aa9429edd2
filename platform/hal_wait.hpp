// Bounded wait for a hardware flag, measured with the tick.
#pragma once

#include <cstdint>

#include "hal_cortex.h"
#include "hw.hpp"

namespace hal {

// Waits until the bits `mask` of `reg` are all set (`set` true) or all clear. Gives up
// after more than `timeout_ms` ticks; the flag is looked at once more before giving up,
// so a wait that was interrupted for long does not fail on a flag that is ready.
inline bool wait_flag(hw::addr_t reg, std::uint32_t mask, bool set, std::uint32_t timeout_ms) {
    const std::uint32_t start = HAL_GetTick();
    for (;;) {
        const std::uint32_t v = hw::read(reg) & mask;
        if (set ? v == mask : v == 0) return true;
        if (HAL_GetTick() - start > timeout_ms) {
            const std::uint32_t last = hw::read(reg) & mask;
            return set ? last == mask : last == 0;
        }
    }
}

}  // namespace hal
