// The stack high-water of the chip image from painted RAM: a plausible figure that fits the
// linker's reserve, the paint intact below it, and a deeper figure when interrupts nest.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <filesystem>
#include <memory>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "serial_peer.hpp"
#include "stack_use.hpp"

using namespace sim;

namespace {

constexpr int kSysTick = 15;
constexpr int kRtcWakeup = 16 + 3;
constexpr int kUsart2 = 16 + 38;

class StackUse : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(FIRMWARE_ELF))
            << "no chip image at " FIRMWARE_ELF " (build it with `make firmware`)";
        board = std::make_unique<Board>();
        cpu = std::make_unique<EmuCpu>(*board, FIRMWARE_ELF);
        // Interrupts land inside these as well as at block starts, so that they can nest.
        cpu->interrupt_between_instructions_in({"SysTick_Handler", "USART2_IRQHandler"});
        gauge = std::make_unique<StackGauge>(*cpu);
        gauge->paint();
    }
    std::uint32_t reserve() { return cpu->symbol("_Min_Stack_Size"); }
    // Pends `exception` through a board event, so the core looks for it at once.
    void pend_soon(int exception) {
        board->scheduler.after(1 * ns, [this, exception] { board->nvic.pend(exception); });
    }
    // Steps a few instructions at a time until `exception` runs; false if it never does.
    bool step_until_running(int exception, int max_steps = 4000) {
        for (int i = 0; i < max_steps; ++i) {
            if (board->nvic.current() == exception) return true;
            cpu->run_for(5 * ns);
        }
        return false;
    }

    std::unique_ptr<Board> board;
    std::unique_ptr<EmuCpu> cpu;
    std::unique_ptr<StackGauge> gauge;
};

TEST_F(StackUse, IdleBoardFitsTheReserveAndLeavesThePaintBelowIt) {
    const std::uint32_t range = gauge->top() - gauge->low();
    EXPECT_EQ(gauge->deepest(), 0u) << "painted before the first instruction";
    cpu->run_for(3 * sec);
    ASSERT_FALSE(cpu->halted()) << cpu->trap()->handler;
    const std::uint32_t deepest = gauge->deepest();
    // At least a call from main and one exception frame; within what the linker reserves.
    EXPECT_GE(deepest, 64u);
    EXPECT_LE(deepest, reserve());
    // Start-up cleared and copied only below the range: the paint below the deepest word
    // is whole, so nothing but the stack wrote there.
    EXPECT_EQ(gauge->untouched(), range - deepest);
    EXPECT_TRUE(board->warnings().empty()) << board->warnings_text();
}

// After a system reset the paint is renewed: the figure counts from the reset on, and the
// deepest of the whole run is kept. The firmware starts again on the reset board (the RTC
// already running on the LSE) without a trap or a warning.
TEST_F(StackUse, ResetRenewsThePaintAndKeepsTheDeepestOfTheRun) {
    cpu->run_for(3 * sec);
    const std::uint32_t idle = gauge->deepest();
    // A word near the bottom of the range lost its paint: a deep excursion before the reset.
    const std::uint32_t mark = 0;
    cpu->write_memory(gauge->low() + 16, &mark, 4);
    const std::uint32_t deep = gauge->top() - (gauge->low() + 16);
    ASSERT_EQ(gauge->deepest(), deep);

    gauge->note_reset();
    board->system_reset();
    cpu->restart(false, true);
    gauge->paint();
    EXPECT_EQ(gauge->deepest(), 0u);
    EXPECT_EQ(gauge->deepest_overall(), deep);
    EXPECT_EQ(gauge->resets(), 1u);

    const std::uint64_t wakeups = board->rtc.wakeups();
    cpu->run_for(3 * sec);
    ASSERT_FALSE(cpu->halted()) << cpu->trap()->handler;
    EXPECT_GE(board->rtc.wakeups(), wakeups + 2) << "the firmware's wake-up timer runs again";
    EXPECT_EQ(gauge->deepest(), idle);
    EXPECT_EQ(gauge->deepest_overall(), deep);
    EXPECT_TRUE(board->warnings().empty()) << board->warnings_text();
}

TEST_F(StackUse, ThreeNestedInterruptsGoDeeperThanAnyOneAlone) {
    ScriptedPeer peer(*board);
    cpu->run_for(2 * sec);
    // Traffic first: a long message echoed, with the USART2 handler and the main loop busy.
    peer.send(std::string(2000, 'x'));
    cpu->run_for(600 * ms);
    ASSERT_EQ(peer.text().size(), 2000u);
    const std::uint32_t alone = gauge->deepest();

    // SysTick (lowest priority) running, USART2 preempts it, the RTC wake-up preempts that.
    ASSERT_TRUE(step_until_running(kSysTick, 400'000)) << "no SysTick entry seen";
    const std::uint32_t systick_sp = cpu->reg(UC_ARM_REG_SP);
    pend_soon(kUsart2);
    ASSERT_TRUE(step_until_running(kUsart2)) << "USART2 did not preempt SysTick";
    pend_soon(kRtcWakeup);
    ASSERT_TRUE(step_until_running(kRtcWakeup)) << "the RTC wake-up did not preempt USART2";
    EXPECT_TRUE(board->nvic.active(kSysTick) && board->nvic.active(kUsart2));
    const std::uint32_t sp = cpu->reg(UC_ARM_REG_SP);
    cpu->run_for(10 * ms);
    ASSERT_FALSE(cpu->halted()) << cpu->trap()->handler;

    const std::uint32_t nested = gauge->deepest();
    EXPECT_GE(nested, gauge->top() - sp) << "the gauge missed the innermost handler's frame";
    // Two exception frames of 32 bytes at least below where SysTick's handler stood.
    EXPECT_GE(nested, gauge->top() - systick_sp + 64);
    EXPECT_GT(nested, alone);
    EXPECT_LE(nested, reserve());
    EXPECT_EQ(gauge->untouched(), gauge->top() - gauge->low() - nested);
    std::printf("deepest stack use: %u bytes with traffic, %u with three nested interrupts\n",
                alone, nested);
}

}  // namespace
