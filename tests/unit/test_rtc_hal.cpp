// The RTC operations of the HAL on the strict RTC model: both record formats, refusal of
// values the calendar cannot hold, the clock selection, the wake-up timer procedure.
#include <gtest/gtest.h>

#include "H_F4_RTC.h"
#include "booted.hpp"
#include "board.hpp"
#include "hw.hpp"
#include "main.h"
#include "native_cpu.hpp"
#include "regs/pwr.hpp"
#include "regs/rcc.hpp"

using namespace sim;
using Cal = Rtc::Calendar;

TEST(RtcHal, SetInOneFormatReadInBoth) {
    test::Booted b;
    RTC_TimeTypeDef t{13, 45, 7, 0x40, 0, 0, 0, 0};  // a stale PM flag: 24-hour mode drops it
    ASSERT_EQ(HAL_RTC_SetTime(&Handle_RTC, &t, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(t.TimeFormat, 0);
    RTC_DateTypeDef d{4, 2, 29, 24};
    ASSERT_EQ(HAL_RTC_SetDate(&Handle_RTC, &d, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(b.board.rtc.calendar(), (Cal{24, 2, 29, 4, 13, 45, 7}));

    RTC_TimeTypeDef bcd{};
    RTC_DateTypeDef bcd_date{};
    ASSERT_EQ(HAL_RTC_GetTime(&Handle_RTC, &bcd, RTC_FORMAT_BCD), HAL_OK);
    ASSERT_EQ(HAL_RTC_GetDate(&Handle_RTC, &bcd_date, RTC_FORMAT_BCD), HAL_OK);
    EXPECT_EQ(bcd.Hours, 0x13);
    EXPECT_EQ(bcd.Minutes, 0x45);
    EXPECT_EQ(bcd.Seconds, 0x07);
    EXPECT_EQ(bcd.TimeFormat, 0);
    EXPECT_EQ(bcd.SecondFraction, 255u);
    EXPECT_LE(bcd.SubSeconds, 255u);
    EXPECT_EQ(bcd_date.WeekDay, 4);
    EXPECT_EQ(bcd_date.Month, 0x02);
    EXPECT_EQ(bcd_date.Date, 0x29);
    EXPECT_EQ(bcd_date.Year, 0x24);

    RTC_TimeTypeDef bin{};
    RTC_DateTypeDef bin_date{};
    b.cpu.run_for(1 * sec);
    HAL_RTC_GetTime(&Handle_RTC, &bin, RTC_FORMAT_BIN);
    HAL_RTC_GetDate(&Handle_RTC, &bin_date, RTC_FORMAT_BIN);
    EXPECT_EQ(bin.Hours, 13);
    EXPECT_EQ(bin.Minutes, 45);
    EXPECT_EQ(bin.Seconds, 8);
    EXPECT_EQ(bin_date.Date, 29);
    EXPECT_EQ(bin_date.Year, 24);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

TEST(RtcHal, ValuesTheCalendarCannotHoldAreRefusedWithNothingWritten) {
    struct TimeCase {
        RTC_TimeTypeDef t;
        uint32_t format;
    };
    const TimeCase times[] = {
        {{24, 0, 0, 0, 0, 0, 0, 0}, RTC_FORMAT_BIN},
        {{0x24, 0, 0, 0, 0, 0, 0, 0}, RTC_FORMAT_BCD},
        {{0, 60, 0, 0, 0, 0, 0, 0}, RTC_FORMAT_BIN},
        {{0, 0x5A, 0, 0, 0, 0, 0, 0}, RTC_FORMAT_BCD},
        {{0, 0, 0x60, 0, 0, 0, 0, 0}, RTC_FORMAT_BCD},
        {{0, 0x0A, 0, 0, 0, 0, 0, 0}, RTC_FORMAT_BCD},
        {{0x1A, 0, 0, 0, 0, 0, 0, 0}, RTC_FORMAT_BCD},
        {{0, 0, 0x3B, 0, 0, 0, 0, 0}, RTC_FORMAT_BCD},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 2},
    };
    struct DateCase {
        RTC_DateTypeDef d;
        uint32_t format;
    };
    const DateCase dates[] = {
        {{1, 13, 1, 0}, RTC_FORMAT_BIN},
        {{1, 0x13, 1, 0}, RTC_FORMAT_BCD},
        {{1, 1, 0, 0}, RTC_FORMAT_BIN},
        {{1, 1, 0x32, 0}, RTC_FORMAT_BCD},
        {{0, 1, 1, 0}, RTC_FORMAT_BIN},
        {{8, 1, 1, 0}, RTC_FORMAT_BIN},
        {{1, 1, 1, 100}, RTC_FORMAT_BIN},
        {{1, 1, 1, 0x9A}, RTC_FORMAT_BCD},
        // A low BCD digit above 9, though the tens digit and the value's range look fine.
        {{1, 1, 0x1A, 0}, RTC_FORMAT_BCD},
        {{1, 0x0A, 1, 0}, RTC_FORMAT_BCD},
        {{1, 1, 1, 0x0F}, RTC_FORMAT_BCD},
    };
    test::Booted b;
    const Cal before = b.board.rtc.calendar();
    const uint64_t writes = b.board.bus.writes();
    for (const auto& c : times) {
        RTC_TimeTypeDef t = c.t;
        EXPECT_EQ(HAL_RTC_SetTime(&Handle_RTC, &t, c.format), HAL_ERROR)
            << int(t.Hours) << ":" << int(t.Minutes) << ":" << int(t.Seconds);
    }
    for (const auto& c : dates) {
        RTC_DateTypeDef d = c.d;
        EXPECT_EQ(HAL_RTC_SetDate(&Handle_RTC, &d, c.format), HAL_ERROR)
            << int(d.WeekDay) << " " << int(d.Month) << "/" << int(d.Date) << "/" << int(d.Year);
    }
    EXPECT_EQ(b.board.bus.writes(), writes);
    EXPECT_EQ(b.board.rtc.calendar(), before);
    EXPECT_EQ(Handle_RTC.State, HAL_RTC_STATE_READY);
}

// The selection is made once per backup domain; changing it goes through a reset of the
// domain, after which the crystal is started again.
TEST(RtcHal, ChangingTheRtcClockResetsTheBackupDomainAndRestartsTheLse) {
    Board board;
    NativeCpu cpu(board);
    (void)HAL_Init();
    SystemClock_Config();
    RCC_PeriphCLKInitTypeDef clk{RCC_PERIPHCLK_RTC, RCC_RTCCLKSOURCE_LSI};
    ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&clk), HAL_OK);
    EXPECT_EQ(hw::read(rcc::BDCR) & rcc::BDCR_RTCSEL, rcc::BDCR_RTCSEL_LSI);
    clk.RTCClockSelection = RCC_RTCCLKSOURCE_LSE;
    const Time t0 = board.now();
    ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&clk), HAL_OK);
    EXPECT_GE(board.now() - t0, board.config.lse_startup);
    EXPECT_EQ(hw::read(rcc::BDCR) & (rcc::BDCR_RTCSEL | rcc::BDCR_LSEON | rcc::BDCR_LSERDY),
              rcc::BDCR_RTCSEL_LSE | rcc::BDCR_LSEON | rcc::BDCR_LSERDY);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();

    const uint64_t writes = board.bus.writes();
    const RCC_PeriphCLKInitTypeDef refused[] = {
        {0x01, RCC_RTCCLKSOURCE_LSE},  // not the RTC
        {RCC_PERIPHCLK_RTC | 0x01, RCC_RTCCLKSOURCE_LSE},
        {RCC_PERIPHCLK_RTC, RCC_RTCCLKSOURCE_NO_CLK},
        {RCC_PERIPHCLK_RTC, RCC_RTCCLKSOURCE_HSE_DIV(1)},
        {RCC_PERIPHCLK_RTC, RCC_RTCCLKSOURCE_LSE | 0x1},
    };
    for (const auto& r : refused) EXPECT_EQ(HAL_RCCEx_PeriphCLKConfig(&r), HAL_ERROR);
    EXPECT_EQ(HAL_RCCEx_PeriphCLKConfig(nullptr), HAL_ERROR);
    EXPECT_EQ(board.bus.writes(), writes);
}

// Re-programming a running wake-up timer follows WUTWF both ways; the model would warn
// about (and drop) a write made too early. Each set-up closes the key layer again.
TEST(RtcHal, WakeUpTimerReprogrammedWhileRunning) {
    test::Booted b;
    EXPECT_TRUE(b.board.rtc.write_protected()) << "after start-up";
    ASSERT_EQ(HAL_RTCEx_SetWakeUpTimer_IT(&Handle_RTC, 1, RTC_WAKEUPCLOCK_CK_SPRE_16BITS), HAL_OK);
    EXPECT_TRUE(b.board.rtc.write_protected());
    ASSERT_EQ(HAL_RTCEx_SetWakeUpTimer_IT(&Handle_RTC, 1, RTC_WAKEUPCLOCK_CK_SPRE_16BITS), HAL_OK);
    EXPECT_TRUE(b.board.rtc.write_protected());
    b.cpu.run_for(10 * sec + 10 * ms);
    EXPECT_EQ(GLB_uint32_vCountRTC, 5u);
    ASSERT_EQ(HAL_RTCEx_SetWakeUpTimer_IT(&Handle_RTC, 2047, RTC_WAKEUPCLOCK_RTCCLK_DIV16), HAL_OK);
    EXPECT_TRUE(b.board.rtc.write_protected());
    b.cpu.run_for(3 * sec + 10 * ms);
    EXPECT_EQ(GLB_uint32_vCountRTC, 8u);
    EXPECT_EQ(HAL_RTCEx_SetWakeUpTimer_IT(&Handle_RTC, 0x10000, 4), HAL_ERROR);
    EXPECT_EQ(HAL_RTCEx_SetWakeUpTimer_IT(&Handle_RTC, 0, 8), HAL_ERROR);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

// Every operation that opens the key layer closes it again, the ones that give up included:
// left open, the RTC would take any stray write for the rest of the run.
TEST(RtcHal, EveryOperationLeavesTheRtcWriteProtected) {
    test::Booted b;
    EXPECT_TRUE(b.board.rtc.write_protected()) << "after start-up";
    RTC_TimeTypeDef t{13, 45, 7, 0, 0, 0, 0, 0};
    RTC_DateTypeDef d{4, 2, 29, 24};
    ASSERT_EQ(HAL_RTC_SetTime(&Handle_RTC, &t, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_TRUE(b.board.rtc.write_protected()) << "after setting the time";
    ASSERT_EQ(HAL_RTC_SetDate(&Handle_RTC, &d, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_TRUE(b.board.rtc.write_protected()) << "after setting the date";
    ASSERT_EQ(HAL_RTC_Init(&Handle_RTC), HAL_OK);
    EXPECT_TRUE(b.board.rtc.write_protected()) << "after the initialisation";
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();

    // With the RTC's clock gone, INIT mode never comes: the set gives up after its wait,
    // and locks all the same.
    hw::clear(rcc::BDCR, rcc::BDCR_RTCEN);
    EXPECT_EQ(HAL_RTC_SetTime(&Handle_RTC, &t, RTC_FORMAT_BIN), HAL_TIMEOUT);
    EXPECT_TRUE(b.board.rtc.write_protected()) << "after a set that timed out";
    Handle_RTC.State = HAL_RTC_STATE_READY;
    EXPECT_EQ(HAL_RTC_Init(&Handle_RTC), HAL_ERROR);
    EXPECT_TRUE(b.board.rtc.write_protected()) << "after an initialisation that failed";
}

// Each wake-up is acknowledged in the RTC and in EXTI, so the next one is a fresh edge.
TEST(RtcHal, WakeUpIrqHandlerAcknowledgesBothFlags) {
    test::Booted b;
    b.cpu.run_for(3 * sec + 10 * ms);
    EXPECT_EQ(GLB_uint32_vCountRTC, 3u);
    EXPECT_EQ(hw::read(rtc::ISR) & rtc::ISR_WUTF, 0u);
    EXPECT_EQ(b.board.exti.pending(), 0u);
    EXPECT_EQ(b.board.nvic.taken(16 + RTC_WKUP_IRQn), 3u);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}
