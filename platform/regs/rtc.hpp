// Real-time clock (RM0390 section 24). In the backup domain: every write needs PWR_CR.DBP,
// most also the write-protection key, and TR, DR and PRER also INIT mode.
#pragma once

#include <cstdint>

namespace rtc {

inline constexpr std::uint32_t BASE = 0x40002800;

inline constexpr std::uint32_t TR = BASE + 0x00;
inline constexpr std::uint32_t DR = BASE + 0x04;
inline constexpr std::uint32_t CR = BASE + 0x08;
inline constexpr std::uint32_t ISR = BASE + 0x0C;
inline constexpr std::uint32_t PRER = BASE + 0x10;
inline constexpr std::uint32_t WUTR = BASE + 0x14;
inline constexpr std::uint32_t WPR = BASE + 0x24;
inline constexpr std::uint32_t SSR = BASE + 0x28;
inline constexpr std::uint32_t TAFCR = BASE + 0x40;

// TR
inline constexpr std::uint32_t TR_SU_Pos = 0;
inline constexpr std::uint32_t TR_ST_Pos = 4;
inline constexpr std::uint32_t TR_MNU_Pos = 8;
inline constexpr std::uint32_t TR_MNT_Pos = 12;
inline constexpr std::uint32_t TR_HU_Pos = 16;
inline constexpr std::uint32_t TR_HT_Pos = 20;
inline constexpr std::uint32_t TR_SECONDS_Pos = TR_SU_Pos;  // ST:SU as one BCD byte
inline constexpr std::uint32_t TR_MINUTES_Pos = TR_MNU_Pos;
inline constexpr std::uint32_t TR_HOURS_Pos = TR_HU_Pos;
inline constexpr std::uint32_t TR_SECONDS = 0x7Fu << TR_SECONDS_Pos;
inline constexpr std::uint32_t TR_MINUTES = 0x7Fu << TR_MINUTES_Pos;
inline constexpr std::uint32_t TR_HOURS = 0x3Fu << TR_HOURS_Pos;
inline constexpr std::uint32_t TR_PM = 1u << 22;
inline constexpr std::uint32_t TR_RESERVED_MASK = 0x007F7F7Fu;

// DR
inline constexpr std::uint32_t DR_DATE_Pos = 0;   // DT:DU
inline constexpr std::uint32_t DR_MONTH_Pos = 8;  // MT:MU
inline constexpr std::uint32_t DR_WDU_Pos = 13;
inline constexpr std::uint32_t DR_YEAR_Pos = 16;  // YT:YU
inline constexpr std::uint32_t DR_DATE = 0x3Fu << DR_DATE_Pos;
inline constexpr std::uint32_t DR_MONTH = 0x1Fu << DR_MONTH_Pos;
inline constexpr std::uint32_t DR_WDU = 0x7u << DR_WDU_Pos;
inline constexpr std::uint32_t DR_YEAR = 0xFFu << DR_YEAR_Pos;
inline constexpr std::uint32_t DR_RESERVED_MASK = 0x00FFFF3Fu;

// CR
inline constexpr std::uint32_t CR_WUCKSEL_Pos = 0;
inline constexpr std::uint32_t CR_WUCKSEL = 0x7u << CR_WUCKSEL_Pos;
inline constexpr std::uint32_t CR_BYPSHAD = 1u << 5;
inline constexpr std::uint32_t CR_FMT = 1u << 6;
inline constexpr std::uint32_t CR_WUTE = 1u << 10;
inline constexpr std::uint32_t CR_WUTIE = 1u << 14;
inline constexpr std::uint32_t CR_ADD1H = 1u << 16;
inline constexpr std::uint32_t CR_SUB1H = 1u << 17;
inline constexpr std::uint32_t CR_BKP = 1u << 18;
inline constexpr std::uint32_t CR_POL = 1u << 20;
inline constexpr std::uint32_t CR_OSEL_Pos = 21;
inline constexpr std::uint32_t CR_OSEL = 0x3u << CR_OSEL_Pos;

// ISR. The flags from bit 8 up clear on a written 0 and ignore a written 1.
inline constexpr std::uint32_t ISR_WUTWF = 1u << 2;
inline constexpr std::uint32_t ISR_INITS = 1u << 4;
inline constexpr std::uint32_t ISR_RSF = 1u << 5;
inline constexpr std::uint32_t ISR_INITF = 1u << 6;
inline constexpr std::uint32_t ISR_INIT = 1u << 7;
inline constexpr std::uint32_t ISR_WUTF = 1u << 10;

// PRER
inline constexpr std::uint32_t PRER_PREDIV_S_Pos = 0;
inline constexpr std::uint32_t PRER_PREDIV_S = 0x7FFFu << PRER_PREDIV_S_Pos;
inline constexpr std::uint32_t PRER_PREDIV_A_Pos = 16;
inline constexpr std::uint32_t PRER_PREDIV_A = 0x7Fu << PRER_PREDIV_A_Pos;

// WUTR
inline constexpr std::uint32_t WUTR_WUT = 0xFFFFu;

// WPR: the two keys in this order unlock; any other value locks.
inline constexpr std::uint32_t WPR_KEY1 = 0xCA;
inline constexpr std::uint32_t WPR_KEY2 = 0x53;
inline constexpr std::uint32_t WPR_LOCK = 0xFF;

// SSR
inline constexpr std::uint32_t SSR_SS = 0xFFFFu;

// TAFCR
inline constexpr std::uint32_t TAFCR_ALARMOUTTYPE = 1u << 18;

}  // namespace rtc
