// Start-up of the platform layer and the clock tree, checked on what the board derives (the
// whole firmware's start-up, on both CPUs, is in the scenarios).
#include <gtest/gtest.h>

#include "board.hpp"
#include "hw.hpp"
#include "main.h"
#include "native_cpu.hpp"
#include "regs/core.hpp"

namespace {

std::uint32_t systick_priority_byte() {
    return hw::read(scb::SHPR3) >> scb::SHPR3_SYSTICK_Pos;
}

}  // namespace

TEST(StartUp, ClockTreeTickAndPrioritiesAfterHalInitAndSystemClockConfig) {
    sim::Board board;
    sim::NativeCpu cpu(board);

    EXPECT_EQ(uwTickPrio, 16u);
    EXPECT_EQ(SystemCoreClock, 16000000u);

    ASSERT_EQ(HAL_Init(), HAL_OK);
    EXPECT_EQ(uwTickPrio, 15u);
    EXPECT_EQ(board.systick.reload() + 1, 16000u);  // 1 ms at 16 MHz
    EXPECT_EQ(board.systick.clock_hz(), 16000000u);
    EXPECT_EQ(systick_priority_byte(), 0xF0u);
    EXPECT_EQ(board.nvic.prigroup(), 3u);
    EXPECT_EQ(hw::read(0x40023C00) & 0x700u, 0x700u);  // caches and prefetch on

    SystemClock_Config();

    EXPECT_EQ(SystemCoreClock, 180000000u);
    EXPECT_EQ(board.rcc.sysclk_hz(), 180000000u);
    EXPECT_EQ(board.rcc.hclk_hz(), 180000000u);
    EXPECT_EQ(board.rcc.pclk1_hz(), 45000000u);
    EXPECT_EQ(board.rcc.pclk2_hz(), 90000000u);
    EXPECT_EQ(board.systick.reload() + 1, 180000u);  // still 1 ms
    EXPECT_EQ(board.systick.clock_hz(), 180000000u);
    EXPECT_EQ(uwTickPrio, 15u);
    EXPECT_EQ(systick_priority_byte(), 0xF0u);
    EXPECT_EQ(board.flash.latency(), 5u);
    EXPECT_TRUE(board.pwr.overdrive());
    EXPECT_EQ(board.pwr.scale(), 1);
    EXPECT_TRUE(board.rcc.lse_ready());
    EXPECT_FALSE(board.nvic.primask());

    // The tick advances once per millisecond of board time at the new clock.
    const std::uint32_t t0 = uwTick;
    cpu.run_for(100 * sim::ms);
    EXPECT_EQ(uwTick - t0, 100u);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

TEST(StartUp, TickCountsDuringTheClockSetUp) {
    // The LSE start-up is waited for with the tick: the tick must have advanced across it.
    sim::Board board;
    sim::NativeCpu cpu(board);
    (void)HAL_Init();
    SystemClock_Config();
    const double waited_ms = static_cast<double>(uwTick);
    const double lse_ms = static_cast<double>(board.config.lse_startup / sim::ms);
    EXPECT_GE(waited_ms, lse_ms);
    EXPECT_LE(waited_ms, lse_ms + 2);
}
