// The program break behind _sbrk, kept apart from the linker symbols so that the limit
// arithmetic can be checked off the chip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace startup {

// Moves `brk` by `incr` bytes if the result stays within [base, limit]; the caller gets
// the old break back through `prev`. Written with differences, never sums, so that a huge
// or negative request cannot wrap past either end.
inline bool move_break(std::uintptr_t& brk, std::ptrdiff_t incr, std::uintptr_t base,
                       std::uintptr_t limit, std::uintptr_t& prev) {
    if (incr >= 0) {
        if (static_cast<std::uintptr_t>(incr) > limit - brk) return false;
    } else {
        if (static_cast<std::uintptr_t>(-(incr + 1)) + 1u > brk - base) return false;
    }
    prev = brk;
    brk += static_cast<std::uintptr_t>(incr);
    return true;
}

}  // namespace startup
