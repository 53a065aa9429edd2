// Universal synchronous/asynchronous receiver-transmitter (RM0390 section 25).
#pragma once

#include <cstdint>

namespace usart {

inline constexpr std::uint32_t USART2_BASE = 0x40004400;

// Register offsets within a USART's block.
inline constexpr std::uint32_t SR = 0x00;
inline constexpr std::uint32_t DR = 0x04;
inline constexpr std::uint32_t BRR = 0x08;
inline constexpr std::uint32_t CR1 = 0x0C;
inline constexpr std::uint32_t CR2 = 0x10;
inline constexpr std::uint32_t CR3 = 0x14;
inline constexpr std::uint32_t GTPR = 0x18;

// SR. PE, FE, NF, ORE and IDLE clear by reading SR, then DR; RXNE, TC, LBD and CTS
// clear by writing 0; TC also by reading SR, then writing DR.
inline constexpr std::uint32_t SR_PE = 1u << 0;
inline constexpr std::uint32_t SR_FE = 1u << 1;
inline constexpr std::uint32_t SR_NF = 1u << 2;
inline constexpr std::uint32_t SR_ORE = 1u << 3;
inline constexpr std::uint32_t SR_IDLE = 1u << 4;
inline constexpr std::uint32_t SR_RXNE = 1u << 5;
inline constexpr std::uint32_t SR_TC = 1u << 6;
inline constexpr std::uint32_t SR_TXE = 1u << 7;
inline constexpr std::uint32_t SR_LBD = 1u << 8;
inline constexpr std::uint32_t SR_CTS = 1u << 9;

inline constexpr std::uint32_t DR_DR = 0x1FFu;

// BRR: USARTDIV as 12.4 fixed point (16x oversampling).
inline constexpr std::uint32_t BRR_DIV_Fraction_Pos = 0;
inline constexpr std::uint32_t BRR_DIV_Fraction = 0xFu << BRR_DIV_Fraction_Pos;
inline constexpr std::uint32_t BRR_DIV_Mantissa_Pos = 4;
inline constexpr std::uint32_t BRR_DIV_Mantissa = 0xFFFu << BRR_DIV_Mantissa_Pos;

inline constexpr std::uint32_t CR1_SBK = 1u << 0;
inline constexpr std::uint32_t CR1_RWU = 1u << 1;
inline constexpr std::uint32_t CR1_RE = 1u << 2;
inline constexpr std::uint32_t CR1_TE = 1u << 3;
inline constexpr std::uint32_t CR1_IDLEIE = 1u << 4;
inline constexpr std::uint32_t CR1_RXNEIE = 1u << 5;
inline constexpr std::uint32_t CR1_TCIE = 1u << 6;
inline constexpr std::uint32_t CR1_TXEIE = 1u << 7;
inline constexpr std::uint32_t CR1_PEIE = 1u << 8;
inline constexpr std::uint32_t CR1_PS = 1u << 9;
inline constexpr std::uint32_t CR1_PCE = 1u << 10;
inline constexpr std::uint32_t CR1_WAKE = 1u << 11;
inline constexpr std::uint32_t CR1_M = 1u << 12;
inline constexpr std::uint32_t CR1_UE = 1u << 13;
inline constexpr std::uint32_t CR1_OVER8 = 1u << 15;

inline constexpr std::uint32_t CR2_LBDIE = 1u << 6;
inline constexpr std::uint32_t CR2_CLKEN = 1u << 11;
inline constexpr std::uint32_t CR2_STOP_Pos = 12;
inline constexpr std::uint32_t CR2_STOP = 0x3u << CR2_STOP_Pos;
inline constexpr std::uint32_t CR2_STOP_1 = 0x0u << CR2_STOP_Pos;
inline constexpr std::uint32_t CR2_STOP_0_5 = 0x1u << CR2_STOP_Pos;
inline constexpr std::uint32_t CR2_STOP_2 = 0x2u << CR2_STOP_Pos;
inline constexpr std::uint32_t CR2_STOP_1_5 = 0x3u << CR2_STOP_Pos;
inline constexpr std::uint32_t CR2_LINEN = 1u << 14;

inline constexpr std::uint32_t CR3_EIE = 1u << 0;
inline constexpr std::uint32_t CR3_IREN = 1u << 1;
inline constexpr std::uint32_t CR3_HDSEL = 1u << 3;
inline constexpr std::uint32_t CR3_SCEN = 1u << 5;
inline constexpr std::uint32_t CR3_DMAR = 1u << 6;
inline constexpr std::uint32_t CR3_DMAT = 1u << 7;
inline constexpr std::uint32_t CR3_RTSE = 1u << 8;
inline constexpr std::uint32_t CR3_CTSE = 1u << 9;
inline constexpr std::uint32_t CR3_CTSIE = 1u << 10;
inline constexpr std::uint32_t CR3_ONEBIT = 1u << 11;

}  // namespace usart
