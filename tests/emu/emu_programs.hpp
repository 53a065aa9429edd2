// Small programs for the emulated core's tests: the addresses they use and the handlers
// they share.
#pragma once

#include <cstdint>
#include <string>

#include "thumb_asm.hpp"

namespace emu_test {

using thumb::Asm;

constexpr std::uint32_t kCode = 0x08000200;
constexpr std::uint32_t kTop = 0x20020000;
constexpr std::uint32_t kIcsr = 0xE000ED04;
constexpr std::uint32_t kPendStSet = 1u << 26;
constexpr std::uint32_t kPendSvSet = 1u << 28;
constexpr std::uint32_t kShpr3 = 0xE000ED20;
constexpr std::uint32_t kStCtrl = 0xE000E010, kStLoad = 0xE000E014;
constexpr std::uint32_t kRccCr = 0x40023800;
constexpr int kIpsr = 5, kMspReg = 8, kPspReg = 9, kControl = 20;
constexpr std::uint32_t kFpca = 1u << 2;
constexpr std::uint64_t kResetHclk = 16'000'000;

inline void default_handler(Asm& a) {
    a.label("Default_Handler");
    a.spin();
}

// Records the IPSR, SP, LR and an order number of the handler it is in at `slot`.
inline void recording_handler(Asm& a, const std::string& name, std::uint32_t slot) {
    a.label(name);
    a.ldr_const(0, slot);
    a.mrs(1, kIpsr);
    a.str(1, 0, 0);
    a.mov(1, 13);
    a.str(1, 0, 4);
    a.mov(1, 14);
    a.str(1, 0, 8);
    a.ldr_const(2, 0x20000300);  // order counter
    a.ldr(3, 2);
    a.adds(3, 1);
    a.str(3, 2);
    a.str(3, 0, 12);
    a.bx_lr();
    a.pool();
}

// Thread code for the tail-chain tests: priorities SysTick 0xF0, PendSV 0x80, then PendSV
// pended from the thread. At "back" the thread stores, at 0x20000400, how many handlers ran
// before it came back, and its SP at 0x20000404.
inline void thread_pending_pendsv(Asm& a) {
    a.label("reset");
    a.ldr_const(4, kShpr3);
    a.ldr_const(5, 0xF0800000);  // SysTick 0xF0, PendSV 0x80
    a.str(5, 4);
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendSvSet);
    a.ldr_const(6, 0x20000400);
    a.str(5, 4);
    a.b("back");
    a.label("back");
    a.ldr_const(0, 0x20000300);
    a.ldr(1, 0);
    a.str(1, 6);
    a.mov(1, 13);
    a.str(1, 6, 4);
    a.spin();
    a.pool();
}

}  // namespace emu_test
