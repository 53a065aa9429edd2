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

// Time of `cycles` periods of a clock of `hz`, truncated to the picosecond. Up to about
// 18 million cycles the product fits in 64 bits, and the 128-bit division is not needed.
inline Time cycles_to_time(std::uint64_t cycles, std::uint64_t hz) {
    if (cycles <= ~std::uint64_t{0} / sec) return cycles * sec / hz;
    return static_cast<Time>((static_cast<unsigned __int128>(cycles) * sec) / hz);
}
// Whole periods of a clock of `hz` that fit in `t`. Below a tenth of a second at 180 MHz
// (the spans the models measure) the product fits in 64 bits.
inline std::uint64_t time_to_cycles(Time t, std::uint64_t hz) {
    std::uint64_t product;
    if (!__builtin_mul_overflow(t, hz, &product)) return product / sec;
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * hz) / sec);
}

// "12.345678 s" for people and logs.
std::string format_time(Time t);

}  // namespace sim
