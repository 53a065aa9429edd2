// The board core: event order, SysTick counting core clocks, NVIC priorities and
// nesting, the bit-band alias, unclaimed addresses.
#include <gtest/gtest.h>

#include <vector>

#include "board.hpp"
#include "hw.hpp"
#include "native_cpu.hpp"
#include "regs/core.hpp"
#include "regs/rcc.hpp"

using namespace sim;

TEST(Scheduler, SameTimeEventsFireInScheduleOrder) {
    Scheduler s;
    std::vector<int> order;
    s.at(5, [&] { order.push_back(2); });
    s.at(3, [&] { order.push_back(1); });
    auto id = s.at(5, [&] { order.push_back(99); });
    s.at(5, [&] { order.push_back(3); });
    s.cancel(id);
    s.advance_to(10);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(s.now(), 10u);
}

TEST(SysTick, PeriodIsLoadPlusOneCoreClocks) {
    Board board;
    NativeCpu cpu(board);
    hw::write(systick::LOAD, 15999);
    hw::write(systick::VAL, 0);
    hw::write(systick::CTRL, systick::CTRL_ENABLE | systick::CTRL_CLKSOURCE);
    const Time t0 = board.now();
    cpu.run_until(t0 + 10 * ms + 1);
    EXPECT_EQ(board.systick.wraps(), 10u);  // 16000 clocks at 16 MHz is exactly 1 ms
    EXPECT_EQ(hw::read(systick::CTRL) & systick::CTRL_COUNTFLAG, systick::CTRL_COUNTFLAG);
    EXPECT_EQ(hw::read(systick::CTRL) & systick::CTRL_COUNTFLAG, 0u);  // cleared by the read
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

namespace {
std::vector<int> g_trace;
void tick_handler() {
    g_trace.push_back(15);
}
void irq3_handler() {
    g_trace.push_back(19);
    // A more urgent interrupt does not exist here; pend SysTick, which must wait.
    hw::write(scb::ICSR, 1u << 26);
    g_trace.push_back(-19);
}
}  // namespace

TEST(Nvic, PriorityDecidesAndLowerWaits) {
    Board board;
    Handler table[Nvic::kExceptions] = {};
    table[15] = tick_handler;
    table[19] = irq3_handler;
    NativeCpu cpu(board, table);
    g_trace.clear();
    hw::write(scb::AIRCR, scb::AIRCR_VECTKEY | (3u << scb::AIRCR_PRIGROUP_Pos));
    hw::write(scb::SHPR3, 0xF0u << 24);
    hw::write(nvic::IPR, 0x00u << 24);  // irq 3 at 0
    hw::disable_irq();
    hw::write(nvic::ISER, 1u << 3);
    board.nvic.set_line(3, true);
    hw::poll();
    EXPECT_TRUE(g_trace.empty()) << "taken while PRIMASK was set";
    board.nvic.set_line(3, false);
    hw::enable_irq();
    EXPECT_EQ(g_trace, (std::vector<int>{19, -19, 15}));
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

TEST(Bus, BitBandAliasSetsOneBitAndUnclaimedAddressWarns) {
    Board board;
    NativeCpu cpu(board);
    hw::write(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    hw::write(0x40007000, 0x0000C100);  // PWR_CR.DBP
    hw::write(rcc::BDCR_RTCEN_BB, 1);
    EXPECT_EQ(hw::read(rcc::BDCR), rcc::BDCR_RTCEN);
    EXPECT_EQ(hw::read(rcc::BDCR_RTCEN_BB), 1u);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
    hw::read(0x50060000);
    EXPECT_EQ(board.warnings().size(), 1u);
}

TEST(Bus, PeripheralWithClockOffReadsZeroAndWarns) {
    Board board;
    NativeCpu cpu(board);
    hw::write(0x40007000, 0x0000C100);
    EXPECT_EQ(hw::read(0x40007000), 0u);
    EXPECT_EQ(board.warnings().size(), 2u);
}

namespace {
void spin_main() {
    for (;;) hw::poll();
}
void trap_main() {
    for (int i = 0; i < 1000; ++i) hw::poll();
    hw::disable_irq();
    hw::trap("Error_Handler");
}
}  // namespace

TEST(NativeCpu, IdlePollingFastForwardsAndTrapIsReported) {
    {
        Board board;
        NativeCpu cpu(board);
        cpu.start(spin_main);
        cpu.run_for(10 * sec);
        EXPECT_EQ(board.now(), 10 * sec);
        EXPECT_FALSE(cpu.halted());
    }
    {
        Board board;
        std::vector<std::string> notices;
        board.on_notice([&](Time, const std::string& s) { notices.push_back(s); });
        NativeCpu cpu(board);
        cpu.start(trap_main);
        cpu.run_for(1 * sec);
        ASSERT_TRUE(cpu.halted());
        EXPECT_EQ(cpu.trap()->handler, "Error_Handler");
        EXPECT_TRUE(board.nvic.primask());
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("Error_Handler"), std::string::npos);
        EXPECT_EQ(board.now(), 1 * sec);
    }
}
