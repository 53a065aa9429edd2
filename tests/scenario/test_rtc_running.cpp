// The whole firmware from reset: the RTC and the second counter advance together once a
// second; without the crystal the start-up stops in the error trap.
#include <gtest/gtest.h>

#include "H_F4_RTC.h"
#include "firmware_run.hpp"

using sim::ms;
using sim::sec;
using Cal = sim::Rtc::Calendar;

TEST(RtcRunning, RtcAndCounterAdvanceOnceASecondFromReset) {
    test::FirmwareRun run;
    ASSERT_TRUE(run.cpu.run_until_true([] { return GLB_uint32_vCountRTC == 1; }, 3 * sec));
    const sim::Time first = run.board.now();
    EXPECT_EQ(run.board.rtc.calendar(), (Cal{0, 1, 1, 6, 0, 0, 1}));
    for (uint32_t n = 2; n <= 30; ++n) {
        ASSERT_TRUE(run.cpu.run_until_true([&] { return GLB_uint32_vCountRTC == n; }, 2 * sec));
        // One second apart, within the 1 ms the driver steps by.
        const sim::Time expected = first + (n - 1) * sec;
        EXPECT_LE(run.board.now(), expected + 1 * ms) << n;
        EXPECT_GE(run.board.now() + 1 * ms, expected) << n;
        EXPECT_EQ(run.board.rtc.calendar().seconds, static_cast<int>(n)) << n;
    }
    EXPECT_EQ(run.board.rtc.wakeups(), 30u);
    EXPECT_FALSE(run.cpu.halted());
    EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
}

TEST(RtcRunning, WithoutCrystalStartUpHaltsInTheTrap) {
    test::FirmwareRun run(sim::BoardConfig{.lse_crystal = false});
    run.cpu.run_for(8 * sec);
    ASSERT_TRUE(run.cpu.halted());
    EXPECT_EQ(run.cpu.trap()->handler, "Error_Handler");
    EXPECT_TRUE(run.board.nvic.primask());
    EXPECT_EQ(GLB_uint32_vCountRTC, 0u);
    EXPECT_EQ(run.board.rtc.wakeups(), 0u);
}
