// The RTC and the second counter of the firmware, on the board: start-up, the set-time
// table with the RTC's registers as the result, the counter against the RTC over weeks,
// and the handlers' instance checks.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "H_F4_RTC.h"
#include "booted.hpp"
#include "board.hpp"
#include "hw.hpp"
#include "main.h"
#include "native_cpu.hpp"
#include "regs/core.hpp"
#include "regs/rcc.hpp"
#include "stm32f4xx_it.h"

using namespace sim;
using Cal = Rtc::Calendar;

namespace {

struct Booted : test::Booted {
    // Only the 1 Hz wake-up is left to interrupt, so weeks of board time pass quickly.
    void stop_tick() { hw::write(systick::CTRL, 0); }
};

const uint8_t* text(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

std::string show(const Cal& c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d wd %d", c.year, c.month, c.day,
                  c.hours, c.minutes, c.seconds, c.weekday);
    return buf;
}

// The RTC's fields as a date-time text with the century of the second counter.
std::string rtc_text(const Cal& c, int century) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d/%02d/%02d %02d:%02d:%02d", century, c.year, c.month,
                  c.day, c.hours, c.minutes, c.seconds);
    return buf;
}

std::string count_text(uint32_t count) {
    uint8_t buf[20];
    ConvUlongSecToTimeString(count, buf);
    return std::string(reinterpret_cast<const char*>(buf), 19);
}

}  // namespace

// ---- SetRTC_DateTime ------------------------------------------------------------------------

struct SetCase {
    const char* text;
    uint8_t result;
    uint32_t count;
    Cal rtc;  // year, month, day, weekday, hours, minutes, seconds
};

class SetRtcDateTime : public ::testing::TestWithParam<SetCase> {};

// Each row starts from a different, known state, so "unchanged" is visible.
TEST_P(SetRtcDateTime, SetsRtcAndCounterOrChangesNothing) {
    const SetCase& c = GetParam();
    Booted b;
    ASSERT_EQ(SetRTC_DateTime(text("2011/11/11 11:11:11")), 0);
    const Cal before = b.board.rtc.calendar();
    const RTC_TimeTypeDef time_before = RTC_TimeStructure;
    const RTC_DateTypeDef date_before = RTC_DateStructure;
    const uint64_t reads = b.board.bus.reads(), writes = b.board.bus.writes();

    EXPECT_EQ(SetRTC_DateTime(text(c.text)), c.result);
    EXPECT_TRUE(b.board.rtc.write_protected()) << "the set left the RTC open to stray writes";
    if (c.result == 0) {
        EXPECT_EQ(GLB_uint32_vCountRTC, c.count);
        EXPECT_EQ(b.board.rtc.calendar(), c.rtc) << show(b.board.rtc.calendar());
    } else {
        EXPECT_EQ(GLB_uint32_vCountRTC, 374325071u);  // 2011/11/11 11:11:11
        EXPECT_EQ(b.board.rtc.calendar(), before) << show(b.board.rtc.calendar());
        EXPECT_EQ(b.board.bus.reads(), reads) << "a refused text touched the RTC";
        EXPECT_EQ(b.board.bus.writes(), writes) << "a refused text touched the RTC";
        EXPECT_EQ(std::memcmp(&RTC_TimeStructure, &time_before, sizeof time_before), 0);
        EXPECT_EQ(std::memcmp(&RTC_DateStructure, &date_before, sizeof date_before), 0);
    }
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetRtcDateTime,
    ::testing::Values(
        SetCase{"2000/01/01 00:00:00", 0, 0, {0, 1, 1, 6, 0, 0, 0}},
        SetCase{"2000/01/02 00:00:00", 0, 86400, {0, 1, 2, 7, 0, 0, 0}},
        SetCase{"2023/12/31 23:59:59", 0, 757382399, {23, 12, 31, 7, 23, 59, 59}},
        SetCase{"2099-02-28T13:45:07", 0, 3129284707u, {99, 2, 28, 6, 13, 45, 7}},
        SetCase{"2000/02/29 00:00:00", 0, 5097600, {0, 2, 29, 2, 0, 0, 0}},
        SetCase{"2099/12/31 23:59:59", 0, 3155759999u, {99, 12, 31, 4, 23, 59, 59}},
        // Refused: fields out of range.
        SetCase{"2000/00/01 00:00:00", 1, 0, {}}, SetCase{"2000/01/32 00:00:00", 1, 0, {}},
        SetCase{"2000/01/31 24:00:00", 1, 0, {}}, SetCase{"2000/01/31 23:60:00", 1, 0, {}},
        SetCase{"2000/01/31 23:59:60", 1, 0, {}}, SetCase{"2000/13/01 00:00:00", 1, 0, {}},
        // Refused: a year the RTC's two digits cannot hold, a day past the end of its month.
        SetCase{"1999/12/31 23:59:59", 1, 0, {}}, SetCase{"2150/06/15 10:20:30", 1, 0, {}},
        SetCase{"2100/03/01 00:00:00", 1, 0, {}}, SetCase{"2100/02/28 00:00:00", 1, 0, {}},
        SetCase{"2134/12/31 23:59:59", 1, 0, {}}, SetCase{"2000/02/30 00:00:00", 1, 0, {}},
        SetCase{"2001/02/29 00:00:00", 1, 0, {}}, SetCase{"2100/02/29 00:00:00", 1, 0, {}},
        SetCase{"2023/04/31 00:00:00", 1, 0, {}},
        // A digit place that is no digit, though its low 4 bits make a year in range.
        SetCase{"20:0/03/01 00:00:00", 1, 0, {}}),
    [](const ::testing::TestParamInfo<SetCase>& info) {
        std::string name = std::to_string(info.index) + "_";
        for (const char* p = info.param.text; *p != 0; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

// ---- The second counter against the RTC --------------------------------------------------

TEST(RtcCounter, StartsAtZeroAndCountsEachWakeUp) {
    Booted b;
    EXPECT_EQ(GLB_uint32_vCountRTC, 0u);
    EXPECT_EQ(b.board.rtc.calendar(), (Cal{0, 1, 1, 6, 0, 0, 0}));
    b.cpu.run_for(5 * sec);
    EXPECT_EQ(GLB_uint32_vCountRTC, 5u);
    EXPECT_EQ(b.board.rtc.wakeups(), 5u);
    EXPECT_EQ(b.board.rtc.calendar(), (Cal{0, 1, 1, 6, 0, 0, 5}));
    EXPECT_EQ(b.board.nvic.priority(16 + RTC_WKUP_IRQn), 0);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

// 40 days from 2000-01-25: the ends of January and February and 29 February on the way.
// SysTick is stopped after start-up so that only the wake-ups interrupt.
TEST(RtcCounter, AgreesWithTheRtcForWeeksAcrossMonthEndAndLeapDay) {
    Booted b;
    ASSERT_EQ(SetRTC_DateTime(text("2000/01/25 00:00:00")), 0);
    b.stop_tick();
    const uint32_t start = GLB_uint32_vCountRTC;
    for (uint32_t day = 1; day <= 40; ++day) {
        b.cpu.run_for(86400 * sec);
        ASSERT_EQ(GLB_uint32_vCountRTC, start + day * 86400u);
        const Cal rtc = b.board.rtc.calendar();
        ASSERT_EQ(rtc_text(rtc, 20), count_text(GLB_uint32_vCountRTC)) << "day " << day;
        RTC_TimeTypeDef t{};
        RTC_DateTypeDef d{};
        HAL_RTC_GetTime(&Handle_RTC, &t, RTC_FORMAT_BIN);
        HAL_RTC_GetDate(&Handle_RTC, &d, RTC_FORMAT_BIN);
        ASSERT_EQ((Cal{d.Year, d.Month, d.Date, d.WeekDay, t.Hours, t.Minutes, t.Seconds}), rtc);
        const uint8_t wd = GetDayOfTheWeek(GLB_uint32_vCountRTC);
        ASSERT_EQ(rtc.weekday, wd == 0 ? 7 : wd) << "day " << day;
    }
    EXPECT_EQ(b.board.rtc.calendar(), (Cal{0, 3, 5, 7, 0, 0, 0}));
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

// The RTC's two year digits roll over from 2099 to 2000; the counter rolls over with it,
// so that the two clocks still tell the same date and time.
TEST(RtcCounter, RollsOverWithTheRtcAfter2099) {
    Booted b;
    EXPECT_EQ(kCountRtcEnd, ConvStringDateTimeToULONG(text("2100/01/01 00:00:00")));
    ASSERT_EQ(SetRTC_DateTime(text("2099/12/31 23:59:58")), 0);
    b.stop_tick();
    const char* const want[] = {"2099/12/31 23:59:59", "2000/01/01 00:00:00",
                                "2000/01/01 00:00:01"};
    for (const char* w : want) {
        b.cpu.run_for(1 * sec);
        EXPECT_EQ(count_text(GLB_uint32_vCountRTC), w);
        EXPECT_EQ(rtc_text(b.board.rtc.calendar(), 20), w);
    }
    EXPECT_EQ(GLB_uint32_vCountRTC, 1u);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

TEST(RtcCounter, WrapsFromLargestCountToZero) {
    Booted b;
    b.cpu.run_for(500 * ms);
    GLB_uint32_vCountRTC = 4294967295u;
    b.cpu.run_for(1 * sec);
    EXPECT_EQ(GLB_uint32_vCountRTC, 0u);
}

TEST(RtcCounter, CallbackWithAnotherInstanceChangesNothing) {
    Booted b;
    GLB_uint32_vCountRTC = 41;
    RTC_HandleTypeDef other = Handle_RTC;
    other.Instance = reinterpret_cast<RTC_TypeDef*>(rtc::BASE + 0x400);
    HAL_RTCEx_WakeUpTimerEventCallback(&other);
    EXPECT_EQ(GLB_uint32_vCountRTC, 41u);
    HAL_RTCEx_WakeUpTimerEventCallback(&Handle_RTC);
    EXPECT_EQ(GLB_uint32_vCountRTC, 42u);
}

TEST(RtcCounter, MspInitAndDeInitWithAnotherInstanceTouchNothing) {
    Board board;
    NativeCpu cpu(board);
    RTC_HandleTypeDef other = {};
    other.Instance = reinterpret_cast<RTC_TypeDef*>(rtc::BASE + 0x400);
    HAL_RTC_MspInit(&other);
    HAL_RTC_MspDeInit(&other);
    EXPECT_EQ(board.bus.reads(), 0u);
    EXPECT_EQ(board.bus.writes(), 0u);
    RTC_HandleTypeDef mine = {};
    mine.Instance = RTC;
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    HAL_RTC_MspInit(&mine);
    EXPECT_EQ(hw::read(rcc::BDCR) & (rcc::BDCR_RTCEN | rcc::BDCR_RTCSEL),
              rcc::BDCR_RTCEN | rcc::BDCR_RTCSEL_LSE);
    HAL_RTC_MspDeInit(&mine);
    EXPECT_EQ(hw::read(rcc::BDCR) & rcc::BDCR_RTCEN, 0u);
}

// The RTC counted as if the century were 2000; the counter keeps its own value. Reading
// the time first leaves the date unlocked, so a later read is current.
TEST(RtcCounter, GetAndSetCountRtcReadsTheRtcAndLeavesTheCounter) {
    Booted b;
    b.board.rtc.set_calendar(Cal{23, 12, 31, 7, 23, 59, 59});
    GLB_uint32_vCountRTC = 12345;
    EXPECT_EQ(GetAndSetCountRTC(), 757382399u);
    EXPECT_EQ(GLB_uint32_vCountRTC, 12345u);
    b.cpu.run_for(2 * sec);
    RTC_TimeTypeDef t{};
    RTC_DateTypeDef d{};
    HAL_RTC_GetTime(&Handle_RTC, &t, RTC_FORMAT_BIN);
    HAL_RTC_GetDate(&Handle_RTC, &d, RTC_FORMAT_BIN);
    EXPECT_EQ(d.Year, 24);
    EXPECT_EQ(t.Seconds, 1);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

// Without the crystal the RTC never leaves its reset state: start-up ends in the trap,
// after the bounded wait for INIT mode.
TEST(RtcCounter, WithoutCrystalStartUpTraps) {
    Board board(BoardConfig{.lse_crystal = false});
    NativeCpu cpu(board);
    (void)HAL_Init();
    const Time t0 = board.now();
    try {
        MX_RTC_Init();
        FAIL() << "MX_RTC_Init returned without an RTC clock";
    } catch (const Trapped& t) {
        EXPECT_EQ(t.handler, "Error_Handler");
        EXPECT_GE(t.time - t0, 1000 * ms);
        EXPECT_LT(t.time - t0, 1100 * ms);
    }
    EXPECT_TRUE(board.nvic.primask());
}
