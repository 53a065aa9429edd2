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

// Time of `cycles` periods of a clock of `hz`, exact to the picosecond.
inline Time cycles_to_time(std::uint64_t cycles, std::uint64_t hz) {
    return static_cast<Time>((static_cast<unsigned __int128>(cycles) * sec) / hz);
}
// Whole periods of a clock of `hz` that fit in `t`.
inline std::uint64_t time_to_cycles(Time t, std::uint64_t hz) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * hz) / sec);
}

// "12.345678 s" for people and logs.
std::string format_time(Time t);

}  // namespace sim
