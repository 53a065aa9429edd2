// External interrupt/event controller (RM0390 section 10). Bit n of each register is line n.
#pragma once

#include <cstdint>

namespace exti {

inline constexpr std::uint32_t BASE = 0x40013C00;

inline constexpr std::uint32_t IMR = BASE + 0x00;
inline constexpr std::uint32_t EMR = BASE + 0x04;
inline constexpr std::uint32_t RTSR = BASE + 0x08;
inline constexpr std::uint32_t FTSR = BASE + 0x0C;
inline constexpr std::uint32_t SWIER = BASE + 0x10;
inline constexpr std::uint32_t PR = BASE + 0x14;  // write 1 to clear

// Line 22: the RTC wake-up timer.
inline constexpr std::uint32_t IMR_MR22 = 1u << 22;
inline constexpr std::uint32_t EMR_MR22 = 1u << 22;
inline constexpr std::uint32_t RTSR_TR22 = 1u << 22;
inline constexpr std::uint32_t FTSR_TR22 = 1u << 22;
inline constexpr std::uint32_t SWIER_SWIER22 = 1u << 22;
inline constexpr std::uint32_t PR_PR22 = 1u << 22;

}  // namespace exti
