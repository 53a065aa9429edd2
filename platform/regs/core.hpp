// Cortex-M4 system control space: SysTick, NVIC, SCB.
#pragma once

#include <cstdint>

namespace systick {
inline constexpr std::uint32_t CTRL = 0xE000E010;
inline constexpr std::uint32_t LOAD = 0xE000E014;
inline constexpr std::uint32_t VAL = 0xE000E018;
inline constexpr std::uint32_t CALIB = 0xE000E01C;

inline constexpr std::uint32_t CTRL_ENABLE = 1u << 0;
inline constexpr std::uint32_t CTRL_TICKINT = 1u << 1;
inline constexpr std::uint32_t CTRL_CLKSOURCE = 1u << 2;  // 1: HCLK, 0: HCLK/8
// Reading CTRL clears this flag, so a read-modify-write of CTRL also loses it.
inline constexpr std::uint32_t CTRL_COUNTFLAG = 1u << 16;
// The counter runs from the reload value down through 0, so a period of N clocks needs N - 1 here:
// 16000 clocks take 15999.
inline constexpr std::uint32_t LOAD_RELOAD = 0x00FFFFFFu;
}  // namespace systick

namespace nvic {
inline constexpr std::uint32_t ISER = 0xE000E100;  // + 4 * (irq / 32)
// Zeros written here change nothing, so write just the one bit: a read-modify-write would disable
// every enabled irq of the word.
inline constexpr std::uint32_t ICER = 0xE000E180;
inline constexpr std::uint32_t ISPR = 0xE000E200;
inline constexpr std::uint32_t ICPR = 0xE000E280;
inline constexpr std::uint32_t IABR = 0xE000E300;
// A priority sits at the top of its byte, shifted by 8 - PRIO_BITS: 5 is stored as 0x50.
inline constexpr std::uint32_t IPR = 0xE000E400;  // one byte per irq, bits 7:4 implemented
inline constexpr std::uint32_t STIR = 0xE000EF00;
inline constexpr unsigned PRIO_BITS = 4;
}  // namespace nvic

namespace scb {
inline constexpr std::uint32_t CPUID = 0xE000ED00;
inline constexpr std::uint32_t ICSR = 0xE000ED04;
inline constexpr std::uint32_t VTOR = 0xE000ED08;
inline constexpr std::uint32_t AIRCR = 0xE000ED0C;
inline constexpr std::uint32_t SCR = 0xE000ED10;
inline constexpr std::uint32_t CCR = 0xE000ED14;
inline constexpr std::uint32_t SHPR1 = 0xE000ED18;
inline constexpr std::uint32_t SHPR2 = 0xE000ED1C;
inline constexpr std::uint32_t SHPR3 = 0xE000ED20;
inline constexpr std::uint32_t SHCSR = 0xE000ED24;
inline constexpr std::uint32_t CPACR = 0xE000ED88;

inline constexpr std::uint32_t AIRCR_VECTKEY = 0x05FAu << 16;
// The key reads back as a different value, so this whole half is cleared before AIRCR_VECTKEY is
// set; a write without the key is ignored.
inline constexpr std::uint32_t AIRCR_VECTKEY_Msk = 0xFFFFu << 16;
inline constexpr std::uint32_t AIRCR_PRIGROUP_Pos = 8;
inline constexpr std::uint32_t AIRCR_PRIGROUP = 0x7u << AIRCR_PRIGROUP_Pos;
inline constexpr std::uint32_t AIRCR_SYSRESETREQ = 1u << 2;

inline constexpr std::uint32_t SHPR3_SYSTICK_Pos = 24;
inline constexpr std::uint32_t SHPR3_PENDSV_Pos = 16;

// Two bits for each of CP10 and CP11; until they are set, a floating-point instruction faults.
inline constexpr std::uint32_t CPACR_CP10_CP11_FULL = 0xFu << 20;
}  // namespace scb
