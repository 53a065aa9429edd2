// Power controller (RM0390 section 5). Needs RCC APB1ENR.PWREN.
#pragma once

#include <cstdint>

namespace pwr {

inline constexpr std::uint32_t BASE = 0x40007000;
inline constexpr std::uint32_t CR = BASE + 0x00;
inline constexpr std::uint32_t CSR = BASE + 0x04;

inline constexpr std::uint32_t CR_DBP = 1u << 8;
inline constexpr std::uint32_t CR_VOS_Pos = 14;
inline constexpr std::uint32_t CR_VOS = 0x3u << CR_VOS_Pos;
inline constexpr std::uint32_t CR_VOS_SCALE1 = 0x3u << CR_VOS_Pos;
inline constexpr std::uint32_t CR_VOS_SCALE2 = 0x2u << CR_VOS_Pos;
inline constexpr std::uint32_t CR_VOS_SCALE3 = 0x1u << CR_VOS_Pos;
inline constexpr std::uint32_t CR_ODEN = 1u << 16;
inline constexpr std::uint32_t CR_ODSWEN = 1u << 17;

inline constexpr std::uint32_t CSR_VOSRDY = 1u << 14;
inline constexpr std::uint32_t CSR_ODRDY = 1u << 16;
inline constexpr std::uint32_t CSR_ODSWRDY = 1u << 17;

}  // namespace pwr
