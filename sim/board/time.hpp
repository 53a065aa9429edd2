// Board time: a 64-bit count of picoseconds since power-on (about 213 days of range).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

using Time = std::uint64_t;

inline constexpr Time ps = 1;
inline constexpr Time ns = 1000 * ps;
inline constexpr Time us = 1000 * ns;
inline constexpr Time ms = 1000 * us;
inline constexpr Time sec = 1000 * ms;

// a * b / d with the product kept whole (128 bits), rounded down or up; the quotient is
// taken modulo 2^64. Shift and subtract, for hosts whose compiler has no 128-bit integer
// (32-bit ones); mul_div() takes the compiler's where it has one.
inline constexpr std::uint64_t mul_div_by_parts(std::uint64_t a, std::uint64_t b, std::uint64_t d,
                                                bool round_up = false) {
    const std::uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    const std::uint64_t lo = (mid << 32) | (ll & 0xFFFFFFFFu);
    const std::uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    std::uint64_t q = 0, r = 0;
    for (int i = 127; i >= 0; --i) {
        const std::uint64_t bit = (i >= 64 ? hi >> (i - 64) : lo >> i) & 1u;
        const bool carry = (r >> 63) != 0;  // the remainder's 65th bit, once shifted
        r = (r << 1) | bit;
        if (carry || r >= d) {
            r -= d;
            if (i < 64) q |= std::uint64_t{1} << i;
        }
    }
    return q + (round_up && r != 0 ? 1 : 0);
}

inline std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t d,
                             bool round_up = false) {
#ifdef __SIZEOF_INT128__
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p / d + (round_up && p % d != 0 ? 1 : 0));
#else
    return mul_div_by_parts(a, b, d, round_up);
#endif
}

// Time of `cycles` periods of a clock of `hz`, truncated to the picosecond. Up to about
// 18 million cycles the product fits in 64 bits, and the wide division is not needed.
inline Time cycles_to_time(std::uint64_t cycles, std::uint64_t hz) {
    if (cycles <= ~std::uint64_t{0} / sec) return cycles * sec / hz;
    return mul_div(cycles, sec, hz);
}
// Whole periods of a clock of `hz` that fit in `t`. Below a tenth of a second at 180 MHz
// (the spans the models measure) the product fits in 64 bits.
inline std::uint64_t time_to_cycles(Time t, std::uint64_t hz) {
    std::uint64_t product;
    if (!__builtin_mul_overflow(t, hz, &product)) return product / sec;
    return mul_div(t, hz, sec);
}

// "12.345678 s" for people and logs.
std::string format_time(Time t);

}  // namespace sim
