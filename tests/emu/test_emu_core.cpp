// The emulated core on small programs: instruction counting, exception entry and return,
// tail-chaining, PRIMASK, peripheral accesses, bit-band, idle detection and traps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "emu_programs.hpp"
#include "thumb_asm.hpp"

using namespace sim;
using thumb::Asm;
using namespace emu_test;

namespace {

TEST(EmuCore, RunsAGenuineCortexM4) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.spin();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    EXPECT_EQ(cpu.cpu_model(), "Cortex-M4");
}

// 16- and 32-bit encodings each count once, whatever the engine's blocks are; time is one
// core clock per instruction.
TEST(EmuCore, CountsEveryInstructionOnceAsOneCoreClock) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.spin();
    default_handler(a);
    a.label("count");
    a.movs(0, 0);
    a.movs(1, 0);
    a.label("loop");
    a.adds(0, 1);
    a.add_w(1, 1, 2);
    a.cmp(0, 100);
    a.bne("loop");
    a.bx_lr();
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    std::uint64_t n = 0;
    EXPECT_EQ(cpu.call(a.addr("count"), {}, &n), 100u);
    EXPECT_EQ(n, 2u + 100u * 4u + 1u);
    EXPECT_EQ(board.now(), cycles_to_time(n, kResetHclk));
}

// A call in the middle of a running program, interrupts and all, leaves it running on
// from where it was, flags included.
TEST(EmuCore, CallLeavesTheRunningProgramAsItWas) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kStLoad);
    a.movs(5, 199);
    a.str(5, 4);
    a.ldr_const(4, kStCtrl);
    a.movs(5, 7);
    a.str(5, 4);
    a.ldr_const(1, 0x20000600);
    a.movs(0, 0);
    a.label("loop");
    a.adds(0, 1);
    a.str(0, 1);
    a.cmp_rr(0, 0);
    a.b("check");  // the flags live across a block boundary, where a call may cut in
    a.label("check");
    a.bne("Default_Handler");
    a.b("loop");
    a.pool();
    a.label("tick");
    a.bx_lr();
    a.label("plus_one");
    a.movs(1, 0);  // clobbers the flags and the caller-saved registers
    a.cmp(1, 1);
    a.adds(0, 1);
    a.bx_lr();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{15, "tick"}}));
    std::uint32_t before = 0;
    for (int i = 0; i < 30; ++i) {  // cut in at many different points of the loop
        cpu.run_for(1 * us + static_cast<Time>(i) * 63 * ns);
        before = cpu.read_word(0x20000600);
        EXPECT_EQ(cpu.call(a.addr("plus_one"), {41}), 42u);
    }
    cpu.run_for(37 * us);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;
    EXPECT_GT(cpu.read_word(0x20000600), before + 50);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_R0), cpu.read_word(0x20000600));
    EXPECT_GT(board.nvic.taken(15), 4u);
}

// The frame the handler finds, the EXC_RETURN in LR, and everything put back on return, for
// an aligned stack and one that needs the extra 4 bytes of alignment.
class EmuFrame : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(EmuFrame, EntryStacksTheCallerAndReturnRestoresIt) {
    const std::uint32_t sp0 = GetParam();
    const bool padded = (sp0 & 4) != 0;
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.movs(0, 0x11);
    a.movs(1, 0x22);
    a.movs(2, 0x33);
    a.movs(3, 0x44);
    a.movs(6, 0x55);
    a.mov(12, 6);
    a.movs(6, 0x67);
    a.mov(14, 6);
    a.str(5, 4);  // SysTick pends here and is taken before the next block
    a.b("back");
    a.label("back");
    a.ldr_const(6, 0x20000200);
    a.str(0, 6, 0);
    a.str(1, 6, 4);
    a.str(2, 6, 8);
    a.str(3, 6, 12);
    a.mov(7, 13);
    a.str(7, 6, 16);
    a.mov(7, 12);
    a.str(7, 6, 20);
    a.mov(7, 14);
    a.str(7, 6, 24);
    a.spin();
    a.pool();
    a.label("tick");
    a.ldr_const(1, 0x20000100);
    a.mov(2, 13);
    a.str(2, 1, 0);
    a.mov(2, 14);
    a.str(2, 1, 4);
    a.mrs(2, kIpsr);
    a.str(2, 1, 8);
    a.movs(0, 0);  // the caller-saved registers are the frame's to restore
    a.movs(1, 0);
    a.movs(2, 0);
    a.movs(3, 0);
    a.mov(12, 3);
    a.bx_lr();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, sp0, {{15, "tick"}}));
    cpu.run_for(1 * ms);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;

    const std::uint32_t frame = cpu.read_word(0x20000100);
    EXPECT_EQ(frame, sp0 - 0x20 - (padded ? 4 : 0));
    EXPECT_EQ(cpu.read_word(0x20000104), 0xFFFFFFF9u);
    EXPECT_EQ(cpu.read_word(0x20000108), 15u);
    const std::uint32_t want[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x67, a.addr("back")};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(cpu.read_word(frame + 4 * i), want[i]) << "word " << i;
    const std::uint32_t xpsr = cpu.read_word(frame + 28);
    EXPECT_EQ(xpsr & (1u << 24), 1u << 24);
    EXPECT_EQ((xpsr >> 9) & 1u, padded ? 1u : 0u);
    EXPECT_EQ(xpsr & 0x1FFu, 0u);

    const std::uint32_t after[7] = {0x11, 0x22, 0x33, 0x44, sp0, 0x55, 0x67};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(cpu.read_word(0x20000200 + 4 * i), after[i]) << "reg " << i;
    EXPECT_EQ(board.nvic.taken(15), 1u);
    EXPECT_FALSE(board.nvic.active(15));
    EXPECT_EQ(cpu.reg(UC_ARM_REG_IPSR), 0u);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Stack, EmuFrame, ::testing::Values(kTop, kTop - 4),
                         [](const auto& info) { return info.param & 4 ? "Padded" : "Aligned"; });

// A thread that has used the FPU gets the extended frame: S0-S15 and FPSCR stacked and put
// back, EXC_RETURN saying so, FPCA cleared in the handler and restored after it.
TEST(EmuCore, FpContextIsStackedAndRestored) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.ldr_const(0, 0x3F800000);  // 1.0f
    a.vmov_s0_from(0);
    a.str(5, 4);
    a.b("back");
    a.label("back");
    a.ldr_const(6, 0x20000200);
    a.vmov_from_s0(2);
    a.str(2, 6, 0);
    a.mrs(2, kControl);
    a.str(2, 6, 4);
    a.mov(2, 13);
    a.str(2, 6, 8);
    a.spin();
    a.pool();
    a.label("tick");
    a.ldr_const(1, 0x20000100);
    a.mov(2, 13);
    a.str(2, 1, 0);
    a.mov(2, 14);
    a.str(2, 1, 4);
    a.mrs(2, kControl);
    a.str(2, 1, 8);
    a.movs(0, 0);
    a.vmov_s0_from(0);  // clobbered here, the frame's to restore
    a.bx_lr();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{15, "tick"}}));
    cpu.run_for(1 * ms);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;
    const std::uint32_t frame = cpu.read_word(0x20000100);
    EXPECT_EQ(frame, kTop - 0x68);
    EXPECT_EQ(cpu.read_word(0x20000104), 0xFFFFFFE9u);
    EXPECT_EQ(cpu.read_word(frame + 0x20), 0x3F800000u);  // S0 in the frame
    EXPECT_EQ(cpu.read_word(0x20000200), 0x3F800000u);
    EXPECT_EQ(cpu.read_word(0x20000204) & kFpca, kFpca);
    EXPECT_EQ(cpu.read_word(0x20000208), kTop);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// A thread on the process stack: the frame goes there, LR says so, the handler runs on the
// main stack, and the thread gets its stack back.
TEST(EmuCore, ThreadOnProcessStackIsStackedThere) {
    constexpr std::uint32_t kPsp = 0x20010000;
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(0, kPsp);
    a.msr(kPspReg, 0);
    a.movs(0, 2);  // SPSEL
    a.msr(kControl, 0);
    a.isb();
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.str(5, 4);
    a.b("back");
    a.label("back");
    a.ldr_const(6, 0x20000200);
    a.mov(2, 13);
    a.str(2, 6, 0);
    a.mrs(2, kMspReg);
    a.str(2, 6, 4);
    a.spin();
    a.pool();
    a.label("tick");
    a.ldr_const(1, 0x20000100);
    a.mov(2, 13);
    a.str(2, 1, 0);
    a.mov(2, 14);
    a.str(2, 1, 4);
    a.mrs(2, kPspReg);
    a.str(2, 1, 8);
    a.bx_lr();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{15, "tick"}}));
    cpu.run_for(1 * ms);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;
    EXPECT_EQ(cpu.read_word(0x20000100), kTop);  // the handler's SP is the untouched MSP
    EXPECT_EQ(cpu.read_word(0x20000104), 0xFFFFFFFDu);
    EXPECT_EQ(cpu.read_word(0x20000108), kPsp - 0x20);
    EXPECT_EQ(cpu.read_word(0x20000200), kPsp);
    EXPECT_EQ(cpu.read_word(0x20000204), kTop);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// PendSV (more urgent) pends SysTick, which cannot preempt it; on PendSV's return SysTick
// beats the thread, so it follows on the same frame before the thread runs again.
TEST(EmuCore, PendingExceptionTailChainsOnTheSameFrame) {
    Board board;
    Asm a(kCode);
    thread_pending_pendsv(a);
    a.label("pendsv");
    a.ldr_const(0, kIcsr);
    a.ldr_const(1, kPendStSet);
    a.str(1, 0);
    a.b("pendsv_log");
    a.pool();
    recording_handler(a, "pendsv_log", 0x20000310);
    recording_handler(a, "tick", 0x20000320);
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{14, "pendsv"}, {15, "tick"}}));
    cpu.run_for(1 * ms);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;

    EXPECT_EQ(cpu.read_word(0x20000310), 14u);
    EXPECT_EQ(cpu.read_word(0x2000031C), 1u);
    EXPECT_EQ(cpu.read_word(0x20000320), 15u);
    EXPECT_EQ(cpu.read_word(0x2000032C), 2u);
    // One frame for both: the same SP, and LR still says "back to the thread".
    EXPECT_EQ(cpu.read_word(0x20000314), kTop - 0x20);
    EXPECT_EQ(cpu.read_word(0x20000324), kTop - 0x20);
    EXPECT_EQ(cpu.read_word(0x20000328), 0xFFFFFFF9u);
    EXPECT_EQ(cpu.read_word(0x20000400), 2u);
    EXPECT_EQ(cpu.read_word(0x20000404), kTop);
    EXPECT_EQ(cpu.exceptions_taken(), 2u);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// A handler that pops its EXC_RETURN straight into PC leaves a plain return address in LR
// (here from a call it made). The handler tail-chained after it must still get the
// EXC_RETURN in LR, or its own return goes astray.
TEST(EmuCore, TailChainedHandlerGetsTheExcReturnWhateverTheFirstLeftInLr) {
    Board board;
    Asm a(kCode);
    thread_pending_pendsv(a);
    a.label("pendsv");
    a.raw(0xB500);  // push {lr}
    a.ldr_const(0, kIcsr);
    a.ldr_const(1, kPendStSet);
    a.str(1, 0);
    a.ldr_const(1, kCode | 1u);  // LR left holding an ordinary code address
    a.mov(14, 1);
    a.raw(0xBD00);  // pop {pc}: the exception returns with LR untouched
    a.pool();
    recording_handler(a, "tick", 0x20000320);
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{14, "pendsv"}, {15, "tick"}}));
    cpu.run_for(1 * ms);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;
    EXPECT_EQ(cpu.read_word(0x20000320), 15u);
    EXPECT_EQ(cpu.read_word(0x20000328), 0xFFFFFFF9u);
    EXPECT_EQ(cpu.read_word(0x20000400), 1u);  // the tick ran once, then the thread again
    EXPECT_EQ(cpu.exceptions_taken(), 2u);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// An IT block split by a page boundary: the engine starts a block in its middle, and the
// interrupt pended just before it must wait until the block is over.
TEST(EmuCore, InterruptWaitsForTheEndOfAnItBlock) {
    Board board;
    Asm a(kCode);
    a.label("tick");
    a.ldr_const(0, 0x20000100);
    a.mov(2, 13);
    a.str(2, 0, 0);
    a.bx_lr();
    a.pool();
    default_handler(a);
    a.align_to(0x08000F00);
    a.label("reset");
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.movs(1, 0);
    a.b("go");
    a.pool();
    a.align_to(0x08001000 - 6);
    a.label("go");
    a.cmp_rr(0, 0);
    a.str(5, 4);
    a.ittt_eq();  // the last halfword of the page
    a.adds(1, 1);
    a.adds(1, 1);
    a.adds(1, 1);
    a.label("after");
    a.ldr_const(6, 0x20000200);
    a.str(1, 6);
    a.spin();
    a.pool();
    EmuCpu cpu(board, thumb::image(a, kTop, {{15, "tick"}}));
    cpu.run_for(1 * ms);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;
    EXPECT_EQ(a.addr("go") + 6, 0x08001000u);
    const std::uint32_t frame = cpu.read_word(0x20000100);
    // Taken at the first block that starts after the IT block, not inside it.
    EXPECT_GE(cpu.read_word(frame + 24), a.addr("after"));
    EXPECT_EQ(cpu.read_word(frame + 28) & ((3u << 25) | (0x3Fu << 10)), 0u);  // IT clear
    EXPECT_EQ(cpu.read_word(0x20000200), 3u);
    EXPECT_EQ(board.nvic.taken(15), 1u);
}

// SysTick (least urgent) pends PendSV (more urgent), which preempts it at once: a nested
// frame on the main stack, EXC_RETURN back to handler mode, then back to the thread.
TEST(EmuCore, MoreUrgentExceptionNestsInsideAHandler) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kShpr3);
    a.ldr_const(5, 0xF0800000);  // SysTick 0xF0, PendSV 0x80
    a.str(5, 4);
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.str(5, 4);
    a.b("back");
    a.label("back");
    a.ldr_const(6, 0x20000400);
    a.ldr_const(0, 0x20000300);
    a.ldr(1, 0);
    a.str(1, 6);
    a.mov(1, 13);
    a.str(1, 6, 4);
    a.spin();
    a.pool();
    a.label("tick");
    a.ldr_const(0, kIcsr);
    a.ldr_const(1, kPendSvSet);
    a.str(1, 0);
    a.b("tick_log");  // PendSV is taken here, before the log
    a.pool();
    recording_handler(a, "tick_log", 0x20000320);
    recording_handler(a, "pendsv", 0x20000310);
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{14, "pendsv"}, {15, "tick"}}));
    cpu.run_for(1 * ms);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;
    EXPECT_EQ(cpu.read_word(0x20000310), 14u);
    EXPECT_EQ(cpu.read_word(0x2000031C), 1u);  // PendSV first, inside SysTick
    EXPECT_EQ(cpu.read_word(0x20000318), 0xFFFFFFF1u);
    EXPECT_EQ(cpu.read_word(0x20000314), kTop - 0x40);
    EXPECT_EQ(cpu.read_word(0x20000320), 15u);
    EXPECT_EQ(cpu.read_word(0x2000032C), 2u);
    EXPECT_EQ(cpu.read_word(0x20000328), 0xFFFFFFF9u);
    EXPECT_EQ(cpu.read_word(0x20000400), 2u);
    EXPECT_EQ(cpu.read_word(0x20000404), kTop);
    EXPECT_EQ(board.nvic.current(), 0);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// A SysTick pended under CPSID waits, and is taken right after CPSIE: the handler sees the
// marker written between the two, not one from before or after.
TEST(EmuCore, PrimaskHoldsAnInterruptUntilCpsie) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.ldr_const(6, 0x20000500);
    a.cpsid();
    a.movs(0, 1);
    a.str(0, 6);
    a.str(5, 4);
    a.b("masked");
    a.label("masked");
    a.movs(0, 2);
    a.str(0, 6);
    a.nop();
    a.b("unmask");
    a.label("unmask");
    a.cpsie();
    a.movs(0, 3);
    a.str(0, 6);
    a.cpsid();
    a.spin();
    a.pool();
    a.label("tick");
    a.ldr_const(0, 0x20000500);
    a.ldr(1, 0);
    a.str(1, 0, 4);
    a.bx_lr();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{15, "tick"}}));
    cpu.run_for(1 * ms);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;
    EXPECT_EQ(cpu.read_word(0x20000504), 2u);
    EXPECT_EQ(cpu.read_word(0x20000500), 3u);
    EXPECT_EQ(board.nvic.taken(15), 1u);
    EXPECT_TRUE(board.nvic.primask());  // the board follows the core's last CPSID
}

// Peripheral reads happen exactly as often as the program executes them, however often the
// run is cut by the caller and by interrupts.
TEST(EmuCore, PeripheralReadsAreNeverRepeated) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kStLoad);
    a.movs(5, 99);
    a.str(5, 4);  // SysTick every 100 core clocks
    a.ldr_const(4, kStCtrl);
    a.movs(5, 7);
    a.str(5, 4);
    a.ldr_const(1, kRccCr);
    a.ldr_const(3, 0x20000600);
    a.movs(0, 0);
    a.label("loop");
    a.ldr(2, 1);
    a.adds(0, 1);
    a.str(0, 3);
    a.b("loop");
    a.pool();
    a.label("tick");
    a.bx_lr();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{15, "tick"}}));
    for (int i = 0; i < 700; ++i) cpu.run_for(3 * us);
    ASSERT_FALSE(cpu.halted()) << cpu.trap()->handler;
    const std::uint32_t loads = cpu.read_word(0x20000600);
    EXPECT_GT(loads, 1000u);
    EXPECT_GT(board.nvic.taken(15), 100u);
    EXPECT_EQ(board.bus.reads(), loads);
}

TEST(EmuCore, SramBitBandSetsAndReadsOneBit) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(0, 0x22000000 + 0x10 * 32 + 3 * 4);  // 0x20000010 bit 3
    a.ldr_const(3, 0x20000014);
    a.movs(1, 1);
    a.str(1, 0);
    a.ldr(2, 0);
    a.str(2, 3);
    a.spin();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    cpu.run_for(10 * us);
    EXPECT_EQ(cpu.read_word(0x20000010), 8u);
    EXPECT_EQ(cpu.read_word(0x20000014), 1u);
}

TEST(EmuCore, PeripheralBitBandReachesTheBoard) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(0, 0x42000000 + 0x23830 * 32);  // RCC AHB1ENR bit 0, GPIOAEN
    a.movs(1, 1);
    a.str(1, 0);
    a.spin();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    ASSERT_FALSE(board.rcc.gpio_clock(0));
    cpu.run_for(10 * us);
    EXPECT_TRUE(board.rcc.gpio_clock(0));
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// A byte store to a priority register is exact; one to a peripheral register is not, and
// says so.
TEST(EmuCore, ByteStoresReachPriorityBytesAndWarnElsewhere) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(0, 0xE000E403);  // IPR byte of IRQ 3
    a.movs(1, 0x50);
    a.strb(1, 0);
    a.ldr_const(0, 0x40023830);  // RCC AHB1ENR
    a.movs(1, 1);
    a.strb(1, 0);
    a.spin();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    cpu.run_for(10 * us);
    EXPECT_EQ(board.nvic.priority(16 + 3), 0x50);
    ASSERT_EQ(board.warnings().size(), 1u) << board.warnings_text();
    EXPECT_NE(board.warnings()[0].text.find("byte write"), std::string::npos);
    EXPECT_FALSE(board.rcc.gpio_clock(0));
}

// The system control space answers at its own addresses only: a word beside it (still in
// the core's private space) warns of nothing there and reads 0, as a gap among the
// peripherals does, and the registers in it keep their addresses.
TEST(EmuCore, WordsBesideTheSystemControlSpaceReachNoRegister) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(0, kShpr3);
    a.ldr_const(1, 0xA0B00000);  // PendSV 0xB0, SysTick 0xA0
    a.str(1, 0);
    a.ldr(2, 0);  // SHPR3 read back
    a.ldr_const(0, 0xE000DFFC);
    a.ldr(3, 0);
    a.ldr_const(0, 0xE000F000);
    a.str(1, 0);
    a.ldr(4, 0);
    a.ldr_const(0, 0x20000100);
    a.str(2, 0);
    a.str(3, 0, 4);
    a.str(4, 0, 8);
    a.spin();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    const std::uint32_t marks[3] = {1, 1, 1};
    cpu.write_memory(0x20000100, marks, sizeof marks);
    cpu.run_for(10 * us);
    EXPECT_FALSE(cpu.halted());
    EXPECT_EQ(board.scb.cfsr(), 0u);
    EXPECT_EQ(cpu.read_word(0x20000100), 0xA0B00000u);
    EXPECT_EQ(cpu.read_word(0x20000104), 0u);
    EXPECT_EQ(cpu.read_word(0x20000108), 0u);
    ASSERT_EQ(board.warnings().size(), 3u) << board.warnings_text();
    EXPECT_NE(board.warnings()[0].text.find("0xE000DFFC: no peripheral"), std::string::npos);
    EXPECT_NE(board.warnings()[1].text.find("to 0xE000F000: no peripheral"), std::string::npos);
    EXPECT_NE(board.warnings()[2].text.find("0xE000F000: no peripheral"), std::string::npos);
}

// A breakpoint set on a core that has run a while stops before its instruction, those
// before it counted exactly: its block is counted on the block hook's short way, the one
// before it (after a peripheral read) on the full way.
TEST(EmuCore, BreakpointSetOnARunningLoopStopsBeforeItsInstruction) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.movs(0, 0);
    a.ldr_const(1, kRccCr);
    a.label("read");
    a.ldr(2, 1);
    a.b("count");
    a.label("count");
    a.adds(0, 1);
    a.b("more");
    a.label("more");
    a.adds(0, 1);
    a.label("third");
    a.adds(0, 1);
    a.b("read");
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    cpu.run_for(10 * us);
    ASSERT_TRUE(cpu.add_breakpoint(a.addr("third")));
    cpu.run_for(1 * ms);
    ASSERT_EQ(cpu.debug_stop().why, EmuCpu::DebugStop::kBreakpoint);
    EXPECT_EQ(cpu.reg(UC_ARM_REG_PC) & ~1u, a.addr("third"));
    // A pass is 7 instructions, 3 of them adds: stopped at "third" after the 2 at "reset",
    // k passes and 5 more, R0 = 3 k + 2.
    const std::uint32_t r0 = cpu.reg(UC_ARM_REG_R0);
    ASSERT_EQ(r0 % 3, 2u);
    const std::uint64_t ran = 2 + 7 * (r0 - 2) / 3 + 5;
    EXPECT_EQ(cpu.instructions(), ran);
    EXPECT_EQ(board.now(), cycles_to_time(ran, kResetHclk));
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// A millisecond of a loop that is working, not idle: time moves only by its instructions.
void expect_a_millisecond_of_work(EmuCpu& cpu) {
    cpu.run_for(1 * ms);
    EXPECT_EQ(cpu.idle_jumps(), 0u);
    const std::uint64_t clocks = kResetHclk / 1000;
    EXPECT_GE(cpu.instructions(), clocks);
    EXPECT_LT(cpu.instructions(), clocks + 8);
}

// A loop whose registers repeat but whose RAM does not is working, not idle.
TEST(EmuCore, LoopThatChangesRamIsNotIdle) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(1, 0x20000700);
    a.label("loop");
    a.ldr(0, 1);
    a.adds(0, 1);
    a.str(0, 1);
    a.movs(0, 0);
    a.b("loop");
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    expect_a_millisecond_of_work(cpu);
    EXPECT_NEAR(cpu.read_word(0x20000700), kResetHclk / 1000 / 5, 2);
}

// A loop that keeps its count in a register and touches nothing else is working too, also
// when the register is none of those idle detection compares first.
TEST(EmuCore, LoopCountingInARegisterIsNotIdle) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.movs(0, 0);
    a.ldr_const(2, 0x7FFFFFFF);
    a.label("loop");
    a.adds(0, 1);
    a.cmp_rr(0, 2);
    a.bne("loop");
    a.spin();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    expect_a_millisecond_of_work(cpu);
    EXPECT_NEAR(cpu.reg(UC_ARM_REG_R0), kResetHclk / 1000 / 3, 2);
}

// Polling a tick counter is idle: time jumps from one SysTick to the next, and the poll
// still sees every tick and ends on the right one.
TEST(EmuCore, PollingLoopJumpsToTheNextEvent) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kStLoad);
    a.ldr_const(5, kResetHclk / 1000 - 1);
    a.str(5, 4);
    a.ldr_const(4, kStCtrl);
    a.movs(5, 7);
    a.str(5, 4);
    a.ldr_const(1, 0x20000800);
    a.label("poll");
    a.ldr(0, 1);
    a.cmp(0, 200);
    a.bne("poll");
    a.ldr_const(2, 0x20000804);
    a.movs(3, 1);
    a.str(3, 2);
    a.spin();
    a.pool();
    a.label("tick");
    a.ldr_const(0, 0x20000800);
    a.ldr(1, 0);
    a.adds(1, 1);
    a.str(1, 0);
    a.bx_lr();
    a.pool();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {{15, "tick"}}));
    ASSERT_TRUE(
        cpu.run_until_true([&] { return cpu.read_word(0x20000804) == 1; }, 1 * sec, 100 * us));
    EXPECT_GE(board.now(), 200 * ms);
    EXPECT_LE(board.now(), 200 * ms + 100 * us);
    cpu.run_until(1 * sec + 500 * us);
    EXPECT_EQ(cpu.read_word(0x20000800), 1000u);
    EXPECT_EQ(board.systick.wraps(), 1000u);
    EXPECT_GT(cpu.idle_jumps(), 900u);
    EXPECT_LT(cpu.instructions(), 200'000u);  // against 16 million clocks of board time
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// Faults escalate to HardFault, whose handler's loop is a trap; the frame points at the
// instruction that faulted.
struct FaultCase {
    const char* name;
    std::uint16_t insn;  // at "bad", with r0 = 0x60000000 (nothing mapped there)
    std::size_t warnings;
};

class EmuFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EmuFault, EndsInTheHardFaultTrap) {
    const FaultCase& c = GetParam();
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(0, 0x60000000);
    a.b("bad");
    a.pool();
    a.label("bad");
    a.raw(c.insn);
    a.spin();
    a.label("HardFault_Handler");
    a.mov(1, 13);
    a.ldr_const(2, 0x20000100);
    a.str(1, 2);
    a.spin();
    a.pool();
    default_handler(a);
    ElfImage img = thumb::image(a, kTop, {{3, "HardFault_Handler"}});
    ElfImage::Symbol s;
    s.name = "HardFault_Handler";
    s.value = a.addr("HardFault_Handler") | 1;
    s.size = 12;
    s.func = s.global = true;
    img.symbols.push_back(s);
    EmuCpu cpu(board, img);
    cpu.run_for(1 * ms);
    ASSERT_TRUE(cpu.halted());
    EXPECT_EQ(cpu.trap()->handler, "HardFault_Handler");
    const std::uint32_t frame = cpu.read_word(0x20000100);
    EXPECT_EQ(frame, kTop - 0x20);
    EXPECT_EQ(cpu.read_word(frame + 24), a.addr("bad"));
    EXPECT_EQ(board.warnings().size(), c.warnings) << board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Faults, EmuFault,
                         ::testing::Values(FaultCase{"Undefined", 0xDE00, 0},
                                           FaultCase{"UnmappedRead", 0x6801, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmuCore, TrapLoopHaltsTheCoreAndIsReported) {
    Board board;
    std::vector<std::string> notices;
    board.on_notice([&](Time, const std::string& n) { notices.push_back(n); });
    Asm a(kCode);
    a.label("reset");
    a.b("Error_Handler");
    a.label("Error_Handler");
    a.cpsid();
    a.spin();
    default_handler(a);
    ElfImage img = thumb::image(a, kTop, {});
    ElfImage::Symbol s;
    s.name = "Error_Handler";
    s.value = a.addr("Error_Handler") | 1;
    s.size = 4;
    s.func = s.global = true;
    img.symbols.push_back(s);
    EmuCpu cpu(board, img);
    cpu.run_for(1 * ms);
    ASSERT_TRUE(cpu.halted());
    EXPECT_EQ(cpu.trap()->handler, "Error_Handler");
    EXPECT_LT(cpu.trap()->time, 1 * us);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "trap: Error_Handler (interrupts masked)");
    const std::uint64_t n = cpu.instructions();
    cpu.run_for(1 * ms);  // a halted core lets time pass and runs nothing
    EXPECT_EQ(cpu.instructions(), n);
    EXPECT_EQ(board.now(), 2 * ms);
}

// Faults as the chip takes them: the fault status the core records, then HardFault (its
// trap loop here), or a lockup where HardFault cannot be taken. Never an end of the run.
struct CoreFaultCase {
    const char* name;
    void (*bad)(Asm&);         // thread code from "bad" on, with r0 = 0x60000000
    void (*handler)(Asm&);     // HardFault's first instructions before its loop
    std::uint32_t cfsr, hfsr;  // as recorded
    std::uint32_t bfar;        // with BFARVALID
    const char* trap;          // the trap's name, or how it starts
};

void records_sp(Asm& a) {
    a.mov(1, 13);
    a.ldr_const(2, 0x20000100);
    a.str(1, 2);
}

class EmuCoreFault : public ::testing::TestWithParam<CoreFaultCase> {};

TEST_P(EmuCoreFault, SetsTheFaultStatusAndTakesHardFaultOrLocksUp) {
    const CoreFaultCase& c = GetParam();
    Board board;
    std::string notices;
    board.on_notice([&](Time, const std::string& n) { notices += n + "\n"; });
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(0, 0x60000000);
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.b("bad");
    a.pool();
    a.label("bad");
    c.bad(a);
    a.spin();
    a.pool();
    a.label("HardFault_Handler");
    c.handler(a);
    a.label("hard_loop");
    a.spin();
    a.pool();
    default_handler(a);
    ElfImage img = thumb::image(a, kTop, {{3, "HardFault_Handler"}});
    ElfImage::Symbol s;
    s.name = "HardFault_Handler";
    s.value = a.addr("HardFault_Handler") | 1;
    s.size = a.addr("hard_loop") + 2 - a.addr("HardFault_Handler");
    s.func = s.global = true;
    img.symbols.push_back(s);
    EmuCpu cpu(board, img);
    cpu.run_for(1 * ms);  // the engine's errors never end the run
    ASSERT_TRUE(cpu.halted());
    EXPECT_EQ(cpu.trap()->handler.substr(0, std::strlen(c.trap)), c.trap) << cpu.trap()->handler;
    EXPECT_EQ(board.scb.cfsr(), c.cfsr) << notices << board.warnings_text();
    EXPECT_EQ(board.scb.hfsr(), c.hfsr);
    if (c.cfsr & Scb::kCfsrBfarvalid) {
        EXPECT_EQ(board.scb.bfar(), c.bfar);
    }
    // Through the bus, as the firmware reads them; write 1 to clear.
    EXPECT_EQ(board.bus.read(0xE000ED28), c.cfsr);
    board.bus.write(0xE000ED28, c.cfsr);
    board.bus.write(0xE000ED2C, c.hfsr);
    EXPECT_EQ(board.scb.cfsr(), 0u);
    EXPECT_EQ(board.scb.hfsr(), 0u);
    const std::uint64_t n = cpu.instructions();
    cpu.run_for(1 * ms);  // stopped for good: time passes, nothing runs
    EXPECT_EQ(cpu.instructions(), n);
}

using S = Scb;
const CoreFaultCase kCoreFaults[] = {
    {"LoadFromNowhere", [](Asm& a) { a.ldr(1, 0); }, records_sp,
     S::kCfsrPreciserr | S::kCfsrBfarvalid, S::kHfsrForced, 0x60000000, "HardFault_Handler"},
    {"Undefined", [](Asm& a) { a.raw(0xDE00); }, records_sp, S::kCfsrUndefinstr, S::kHfsrForced, 0,
     "HardFault_Handler"},
    {"FetchFromNowhere",
     [](Asm& a) {
         a.adds(0, 1);
         a.raw(0x4700);  // bx r0
     },
     records_sp, S::kCfsrIbuserr, S::kHfsrForced, 0, "HardFault_Handler"},
    // The page of call()'s return point, beside it: no instructions there to run on.
    {"FetchBesideTheCallReturn",
     [](Asm& a) {
         a.ldr_const(0, 0x1FFF0101);
         a.raw(0x4700);
     },
     records_sp, S::kCfsrUndefinstr, S::kHfsrForced, 0, "HardFault_Handler"},
    {"FetchFromPeripherals",
     [](Asm& a) {
         a.ldr_const(0, 0x40000001);
         a.raw(0x4700);
     },
     records_sp, S::kCfsrIaccviol, S::kHfsrForced, 0, "HardFault_Handler"},
    // SP at 0: the interrupt's frame would go below address 0. The handler is entered all
    // the same, the frame lost.
    {"StackingBelowZero",
     [](Asm& a) {
         a.movs(1, 0);
         a.mov(13, 1);
         a.str(5, 4);  // SysTick pends
     },
     records_sp, S::kCfsrStkerr, S::kHfsrForced, 0, "HardFault_Handler"},
    {"FaultInsideHardFault", [](Asm& a) { a.ldr(1, 0); }, [](Asm& a) { a.ldr(1, 0); },
     S::kCfsrPreciserr | S::kCfsrBfarvalid, S::kHfsrForced, 0x60000000, "a lockup at 0x08000"},
    // The vector table moved where nothing answers: neither SysTick's vector nor
    // HardFault's can be read.
    {"VectorsUnreadable",
     [](Asm& a) {
         a.ldr_const(1, 0xE000ED08);
         a.ldr_const(2, 0x30000000);
         a.str(2, 1);
         a.str(5, 4);
         a.nop();
     },
     records_sp, 0, S::kHfsrVecttbl, 0, "a lockup at 0x08000"},
};
void PrintTo(const CoreFaultCase& c, std::ostream* os) {
    *os << c.name;
}
INSTANTIATE_TEST_SUITE_P(Faults, EmuCoreFault, ::testing::ValuesIn(kCoreFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
