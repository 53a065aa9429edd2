// Flash interface (RM0390 section 3).
#pragma once

#include <cstdint>

namespace flash {

inline constexpr std::uint32_t BASE = 0x40023C00;
inline constexpr std::uint32_t ACR = BASE + 0x00;

// Raise the wait states before a faster clock, and lower them only after slowing down.
inline constexpr std::uint32_t ACR_LATENCY = 0xFu << 0;
inline constexpr std::uint32_t ACR_PRFTEN = 1u << 8;
inline constexpr std::uint32_t ACR_ICEN = 1u << 9;
inline constexpr std::uint32_t ACR_DCEN = 1u << 10;
// The cache resets work only while the matching enable bit is clear.
inline constexpr std::uint32_t ACR_ICRST = 1u << 11;
inline constexpr std::uint32_t ACR_DCRST = 1u << 12;

}  // namespace flash
