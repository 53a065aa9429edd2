// What the parts of the emulated core share: the memory map beyond flash and RAM, the
// exception numbers and register bits they all use, and the engine's error check.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

#include "emu_cpu.hpp"

namespace sim::emu_core {

inline constexpr std::uint32_t kPeriphBase = 0x40000000;
inline constexpr std::uint32_t kPeriphSize = 0x20000000;  // APB, AHB and the bit-band alias
inline constexpr std::uint32_t kSramAliasBase = 0x22000000;
inline constexpr std::uint32_t kSramAliasSize = EmuCpu::kRamSize * 32;
inline constexpr std::uint32_t kScsBase = 0xE000E000;
inline constexpr std::uint32_t kScsSize = 0x1000;
// The engine page (16 KiB) that holds it: the engine maps whole pages only.
inline constexpr std::uint32_t kScsPageBase = 0xE000C000;
inline constexpr std::uint32_t kScsPageSize = 0x4000;
// Where a call() returns to: a page of its own that nothing else executes.
inline constexpr std::uint32_t kSentinel = 0x1FFF0000;
// An address emulation never reaches, for uc_emu_start's `until`.
inline constexpr std::uint64_t kNever = 0x1FFF1000;

// Exception numbers.
inline constexpr int kNmi = 2;
inline constexpr int kHardFault = 3;
inline constexpr int kSvCall = 11;

// Engine interrupt numbers (the engine's EXCP_*).
inline constexpr std::uint32_t kExcpUdef = 1;
inline constexpr std::uint32_t kExcpSwi = 2;
inline constexpr std::uint32_t kExcpPrefetchAbort = 3;
inline constexpr std::uint32_t kExcpDataAbort = 4;
inline constexpr std::uint32_t kExcpBkpt = 7;
inline constexpr std::uint32_t kExcpExceptionExit = 8;

// xPSR and CONTROL bits.
inline constexpr std::uint32_t kXpsrT = 1u << 24;
inline constexpr std::uint32_t kXpsrAlign = 1u << 9;  // the frame was moved down 4 to align it
inline constexpr std::uint32_t kXpsrIpsr = 0x1FF;
inline constexpr std::uint32_t kXpsrIt = (3u << 25) | (0x3Fu << 10);
inline constexpr std::uint32_t kXpsrFlagsGe = 0xF80F0000;  // NZCVQ and GE
inline constexpr std::uint32_t kControlSpsel = 1u << 1;
inline constexpr std::uint32_t kControlFpca = 1u << 2;
inline constexpr std::uint32_t kExcReturnThreadPsp = 1u << 2;
inline constexpr std::uint32_t kExcReturnNoFp = 1u << 4;

inline constexpr std::uint32_t kBasicFrame = 0x20;
inline constexpr std::uint32_t kFpFrame = 0x68;

// Peripheral, device and system space: never executed (XN in the default memory map), so
// that a fetch there is a MemManage fault, not a bus fault.
inline bool never_executes(std::uint32_t addr) {
    return (addr >= 0x40000000 && addr < 0x60000000) || addr >= 0xA0000000;
}

// "0x0800ABCD", for messages.
std::string hex(std::uint32_t v);
// Throws for an engine error, naming what was being done.
void check(uc_err e, const char* what);

}  // namespace sim::emu_core
