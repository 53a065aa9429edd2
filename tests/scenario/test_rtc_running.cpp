// The whole firmware from reset: the RTC and the second counter advance together once a
// second; without the crystal, or with a PLL that never locks, the start-up stops in the
// error trap; once the main loop runs, the interrupts it needs are on at their priorities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "H_F4_RTC.h"
#include "dual_target.hpp"
#include "hal_cortex.h"

using sim::ms;
using sim::sec;
using Cal = sim::Rtc::Calendar;

namespace {

class RtcRunning : public ::testing::TestWithParam<dual::Cpu> {};
class StartUp : public ::testing::TestWithParam<dual::Cpu> {};

}  // namespace

TEST_P(RtcRunning, RtcAndCounterAdvanceOnceASecondFromReset) {
    const auto fw = dual::boot(GetParam());
    const auto count = [&] { return fw->get(FW_VAR(GLB_uint32_vCountRTC)); };
    ASSERT_TRUE(fw->run_until_true([&] { return count() == 1; }, 3 * sec));
    const sim::Time first = fw->board().now();
    EXPECT_EQ(fw->board().rtc.calendar(), (Cal{0, 1, 1, 6, 0, 0, 1}));
    for (uint32_t n = 2; n <= 30; ++n) {
        ASSERT_TRUE(fw->run_until_true([&] { return count() == n; }, 2 * sec));
        // One second apart, within the 1 ms the driver steps by.
        const sim::Time expected = first + (n - 1) * sec;
        EXPECT_LE(fw->board().now(), expected + 1 * ms) << n;
        EXPECT_GE(fw->board().now() + 1 * ms, expected) << n;
        EXPECT_EQ(fw->board().rtc.calendar().seconds, static_cast<int>(n)) << n;
    }
    EXPECT_EQ(fw->board().rtc.wakeups(), 30u);
    EXPECT_FALSE(fw->halted()) << fw->trap_text();
    EXPECT_TRUE(fw->board().warnings().empty()) << fw->board().warnings_text();
}

TEST_P(StartUp, WithoutCrystalFirmwareHaltsInErrorHandlerAfterTheLseTimeOut) {
    const auto fw = dual::boot(GetParam(), sim::BoardConfig{.lse_crystal = false});
    std::vector<std::string> notices;
    fw->board().on_notice([&](sim::Time, const std::string& s) { notices.push_back(s); });
    fw->run_for(7 * sec);
    ASSERT_TRUE(fw->halted());
    EXPECT_EQ(fw->trap()->handler, "Error_Handler");
    EXPECT_TRUE(fw->board().nvic.primask());
    // 5000 ms of LSE time-out counted from the first tick read, plus a tick or two.
    EXPECT_GE(fw->trap()->time, 5000 * ms);
    EXPECT_LE(fw->trap()->time, 5003 * ms);
    bool said = false;
    for (const auto& n : notices) said |= n.find("Error_Handler") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_EQ(fw->get(FW_VAR(GLB_uint32_vCountRTC)), 0u);
    EXPECT_EQ(fw->board().rtc.wakeups(), 0u);
    // Interrupts masked: the tick no longer advances.
    const std::uint32_t t = fw->get(FW_VAR(uwTick));
    fw->run_for(1 * sec);
    EXPECT_EQ(fw->get(FW_VAR(uwTick)), t);
    EXPECT_TRUE(fw->board().warnings().empty()) << fw->board().warnings_text();
}

TEST_P(StartUp, FailedPllLockEndsInTheTrap) {
    // A PLL that never locks is a failed HAL_RCC_OscConfig: the firmware stops there.
    sim::BoardConfig config;
    config.pll_lock = 50 * ms;  // beyond the 2 ms the platform waits
    const auto fw = dual::boot(GetParam(), config);
    fw->run_for(2 * sec);
    ASSERT_TRUE(fw->halted());
    EXPECT_EQ(fw->trap()->handler, "Error_Handler");
}

TEST_P(StartUp, InterruptPrioritiesAndEnablesOnceTheMainLoopRuns) {
    const auto fw = dual::boot(GetParam());
    ASSERT_TRUE(fw->run_until_true([&] { return fw->board().usart2.listening(); }, 2 * sec));
    const sim::Nvic& nvic = fw->board().nvic;
    EXPECT_EQ(nvic.priority(sim::Nvic::kSysTick), 0xF0);
    EXPECT_EQ(nvic.priority(16 + 3), 0x00);   // RTC wake-up
    EXPECT_EQ(nvic.priority(16 + 38), 0xC0);  // USART2
    EXPECT_EQ(nvic.prigroup(), 3u);
    for (int irq = 0; irq < sim::Nvic::kIrqs; ++irq) {
        EXPECT_EQ(nvic.enabled_irq(irq), irq == 3 || irq == 38) << "interrupt " << irq;
        if (irq != 3 && irq != 38) {
            EXPECT_EQ(nvic.priority(16 + irq), 0) << "interrupt " << irq;
        }
    }
    EXPECT_TRUE(fw->board().warnings().empty()) << fw->board().warnings_text();
}

INSTANTIATE_TEST_SUITE_P(BothCpus, RtcRunning, dual::kBothCpus, dual::cpu_name);
INSTANTIATE_TEST_SUITE_P(BothCpus, StartUp, dual::kBothCpus, dual::cpu_name);
