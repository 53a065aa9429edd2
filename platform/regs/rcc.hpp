// Reset and clock control (RM0390 section 6).
#pragma once

#include <cstdint>

namespace rcc {

inline constexpr std::uint32_t BASE = 0x40023800;

inline constexpr std::uint32_t CR = BASE + 0x00;
inline constexpr std::uint32_t PLLCFGR = BASE + 0x04;
inline constexpr std::uint32_t CFGR = BASE + 0x08;
inline constexpr std::uint32_t CIR = BASE + 0x0C;
inline constexpr std::uint32_t AHB1RSTR = BASE + 0x10;
inline constexpr std::uint32_t APB1RSTR = BASE + 0x20;
inline constexpr std::uint32_t APB2RSTR = BASE + 0x24;
inline constexpr std::uint32_t AHB1ENR = BASE + 0x30;
inline constexpr std::uint32_t APB1ENR = BASE + 0x40;
inline constexpr std::uint32_t APB2ENR = BASE + 0x44;
inline constexpr std::uint32_t BDCR = BASE + 0x70;
inline constexpr std::uint32_t CSR = BASE + 0x74;
inline constexpr std::uint32_t DCKCFGR = BASE + 0x8C;

// CR
inline constexpr std::uint32_t CR_HSION = 1u << 0;
inline constexpr std::uint32_t CR_HSIRDY = 1u << 1;
inline constexpr std::uint32_t CR_HSITRIM_Pos = 3;
inline constexpr std::uint32_t CR_HSITRIM = 0x1Fu << CR_HSITRIM_Pos;
inline constexpr std::uint32_t CR_HSEON = 1u << 16;
inline constexpr std::uint32_t CR_HSERDY = 1u << 17;
inline constexpr std::uint32_t CR_HSEBYP = 1u << 18;
inline constexpr std::uint32_t CR_CSSON = 1u << 19;
inline constexpr std::uint32_t CR_PLLON = 1u << 24;
inline constexpr std::uint32_t CR_PLLRDY = 1u << 25;

// PLLCFGR
inline constexpr std::uint32_t PLLCFGR_PLLM_Pos = 0;
inline constexpr std::uint32_t PLLCFGR_PLLM = 0x3Fu << PLLCFGR_PLLM_Pos;
inline constexpr std::uint32_t PLLCFGR_PLLN_Pos = 6;
inline constexpr std::uint32_t PLLCFGR_PLLN = 0x1FFu << PLLCFGR_PLLN_Pos;
inline constexpr std::uint32_t PLLCFGR_PLLP_Pos = 16;
inline constexpr std::uint32_t PLLCFGR_PLLP = 0x3u << PLLCFGR_PLLP_Pos;
inline constexpr std::uint32_t PLLCFGR_PLLSRC = 1u << 22;  // 0 HSI, 1 HSE
inline constexpr std::uint32_t PLLCFGR_PLLQ_Pos = 24;
inline constexpr std::uint32_t PLLCFGR_PLLQ = 0xFu << PLLCFGR_PLLQ_Pos;
inline constexpr std::uint32_t PLLCFGR_PLLR_Pos = 28;
inline constexpr std::uint32_t PLLCFGR_PLLR = 0x7u << PLLCFGR_PLLR_Pos;

// CFGR
inline constexpr std::uint32_t CFGR_SW = 0x3u << 0;
inline constexpr std::uint32_t CFGR_SW_HSI = 0x0u;
inline constexpr std::uint32_t CFGR_SW_HSE = 0x1u;
inline constexpr std::uint32_t CFGR_SW_PLLP = 0x2u;
inline constexpr std::uint32_t CFGR_SW_PLLR = 0x3u;
inline constexpr std::uint32_t CFGR_SWS_Pos = 2;
inline constexpr std::uint32_t CFGR_SWS = 0x3u << CFGR_SWS_Pos;
inline constexpr std::uint32_t CFGR_HPRE_Pos = 4;
inline constexpr std::uint32_t CFGR_HPRE = 0xFu << CFGR_HPRE_Pos;
inline constexpr std::uint32_t CFGR_PPRE1_Pos = 10;
inline constexpr std::uint32_t CFGR_PPRE1 = 0x7u << CFGR_PPRE1_Pos;
inline constexpr std::uint32_t CFGR_PPRE2_Pos = 13;
inline constexpr std::uint32_t CFGR_PPRE2 = 0x7u << CFGR_PPRE2_Pos;
inline constexpr std::uint32_t CFGR_RTCPRE_Pos = 16;
inline constexpr std::uint32_t CFGR_RTCPRE = 0x1Fu << CFGR_RTCPRE_Pos;

// AHB1ENR
inline constexpr std::uint32_t AHB1ENR_GPIOAEN = 1u << 0;
inline constexpr std::uint32_t AHB1ENR_GPIOBEN = 1u << 1;
inline constexpr std::uint32_t AHB1ENR_GPIOCEN = 1u << 2;
inline constexpr std::uint32_t AHB1ENR_GPIODEN = 1u << 3;
inline constexpr std::uint32_t AHB1ENR_GPIOEEN = 1u << 4;
inline constexpr std::uint32_t AHB1ENR_GPIOFEN = 1u << 5;
inline constexpr std::uint32_t AHB1ENR_GPIOGEN = 1u << 6;
inline constexpr std::uint32_t AHB1ENR_GPIOHEN = 1u << 7;

// APB1ENR / APB1RSTR
inline constexpr std::uint32_t APB1ENR_USART2EN = 1u << 17;
inline constexpr std::uint32_t APB1ENR_PWREN = 1u << 28;
inline constexpr std::uint32_t APB1RSTR_USART2RST = 1u << 17;
inline constexpr std::uint32_t APB1RSTR_PWRRST = 1u << 28;

// APB2ENR
inline constexpr std::uint32_t APB2ENR_SYSCFGEN = 1u << 14;

// BDCR (backup domain: writable only while PWR_CR.DBP is set)
inline constexpr std::uint32_t BDCR_LSEON = 1u << 0;
inline constexpr std::uint32_t BDCR_LSERDY = 1u << 1;
inline constexpr std::uint32_t BDCR_LSEBYP = 1u << 2;
inline constexpr std::uint32_t BDCR_LSEMOD = 1u << 3;
inline constexpr std::uint32_t BDCR_RTCSEL_Pos = 8;
inline constexpr std::uint32_t BDCR_RTCSEL = 0x3u << BDCR_RTCSEL_Pos;
inline constexpr std::uint32_t BDCR_RTCSEL_LSE = 0x1u << BDCR_RTCSEL_Pos;
inline constexpr std::uint32_t BDCR_RTCSEL_LSI = 0x2u << BDCR_RTCSEL_Pos;
inline constexpr std::uint32_t BDCR_RTCSEL_HSE = 0x3u << BDCR_RTCSEL_Pos;
inline constexpr std::uint32_t BDCR_RTCEN = 1u << 15;
inline constexpr std::uint32_t BDCR_BDRST = 1u << 16;

// CSR
inline constexpr std::uint32_t CSR_LSION = 1u << 0;
inline constexpr std::uint32_t CSR_LSIRDY = 1u << 1;
inline constexpr std::uint32_t CSR_RMVF = 1u << 24;

// Bit-band alias of BDCR.RTCEN: 0x42000000 + (0x3800 + 0x70) * 32 + 15 * 4.
inline constexpr std::uint32_t BDCR_RTCEN_BB = 0x42470E3C;

}  // namespace rcc
