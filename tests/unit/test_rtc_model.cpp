// The RTC and EXTI models as the firmware sees them through registers: rates from the
// prescalers, the write-protection layers, the shadow lock, calendar roll-overs, the
// wake-up timer and its line to the NVIC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.hpp"
#include "hw.hpp"
#include "native_cpu.hpp"
#include "regs/exti.hpp"
#include "regs/pwr.hpp"
#include "regs/rcc.hpp"
#include "regs/rtc.hpp"

using namespace sim;
using Cal = Rtc::Calendar;

namespace {

constexpr std::uint32_t kEnterInit = 0xFFFFFFFF;

// A board whose RTC is clocked by the running LSE, with the backup domain open.
struct RtcBoard {
    Board board;
    NativeCpu cpu{board};

    explicit RtcBoard(bool clock = true) {
        hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
        hw::set(pwr::CR, pwr::CR_DBP);
        if (!clock) return;
        hw::set(rcc::BDCR, rcc::BDCR_LSEON);
        cpu.run_until_true([&] { return board.rcc.lse_ready(); }, 3 * sec);
        hw::modify(rcc::BDCR, rcc::BDCR_RTCSEL, rcc::BDCR_RTCSEL_LSE);
        hw::set(rcc::BDCR, rcc::BDCR_RTCEN);
    }
    void unlock() {
        hw::write(rtc::WPR, rtc::WPR_KEY1);
        hw::write(rtc::WPR, rtc::WPR_KEY2);
    }
    void lock() { hw::write(rtc::WPR, rtc::WPR_LOCK); }
    bool wait_isr(std::uint32_t flag, bool set) {
        return cpu.run_until_true([&] { return ((hw::read(rtc::ISR) & flag) != 0) == set; },
                                  10 * ms, 10 * us);
    }
    void enter_init() {
        unlock();
        hw::write(rtc::ISR, kEnterInit);
        ASSERT_TRUE(wait_isr(rtc::ISR_INITF, true));
    }
    void exit_init() {
        hw::write(rtc::ISR, ~rtc::ISR_INIT);
        lock();
    }
    std::string warnings() const { return board.warnings_text(); }
};

}  // namespace

// A wrong divider shows as a wrong rate of the calendar.
TEST(RtcModel, CalendarRateFollowsBothPrescalers) {
    struct Case {
        std::uint32_t a, s;
        std::uint64_t seconds_in_8s;
    };
    const Case cases[] = {
        {127, 255, 8},  // 32768 / 128 / 256: 1 Hz
        {127, 127, 16}, {63, 255, 16}, {31, 1023, 8}, {127, 511, 4}, {0, 32767, 8},
    };
    for (const auto& c : cases) {
        RtcBoard b;
        b.enter_init();
        hw::write(rtc::PRER, c.s);
        hw::set(rtc::PRER, c.a << rtc::PRER_PREDIV_A_Pos);
        b.exit_init();
        const std::uint64_t before = b.board.rtc.seconds_counted();
        b.cpu.run_for(8 * sec + 1 * ms);
        EXPECT_EQ(b.board.rtc.seconds_counted() - before, c.seconds_in_8s)
            << "PREDIV_A " << c.a << " PREDIV_S " << c.s;
        EXPECT_EQ(b.board.warnings().size(), 0u) << b.warnings();
    }
}

// In INIT mode PRER takes two separate writes, the synchronous prescaler first: one write,
// the asynchronous one first, or a third write are warned of.
TEST(RtcModel, PrescalersTakeTwoWritesSynchronousFirst) {
    constexpr std::uint32_t kS = 255, kA = 127u << rtc::PRER_PREDIV_A_Pos;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> writes;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {"synchronous, then asynchronous", {kS, kS | kA}, nullptr},
        {"both at once", {kS | kA}, "PRER written once in INIT mode"},
        {"asynchronous first", {kA, kA | kS}, "the second write changes PREDIV_S"},
        {"three writes", {kS, kS | kA, kS | kA}, "PRER written 3 times in one INIT mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtcBoard b;
        b.enter_init();
        for (const std::uint32_t w : c.writes) hw::write(rtc::PRER, w);
        b.exit_init();
        EXPECT_EQ(hw::read(rtc::PRER), kS | kA);
        if (c.warning == nullptr) {
            EXPECT_TRUE(b.board.warnings().empty()) << b.warnings();
        } else {
            ASSERT_EQ(b.board.warnings().size(), 1u) << b.warnings();
            EXPECT_NE(b.board.warnings()[0].text.find(c.warning), std::string::npos)
                << b.warnings();
        }
    }
}

TEST(RtcModel, NoRtcClockMeansNoCountingAndNoInitf) {
    RtcBoard b(false);
    b.unlock();
    hw::write(rtc::ISR, kEnterInit);
    b.cpu.run_for(2 * sec);
    EXPECT_EQ(hw::read(rtc::ISR) & rtc::ISR_INITF, 0u);
    EXPECT_EQ(b.board.rtc.seconds_counted(), 0u);
}

// Each layer missing loses the write and says so.
TEST(RtcModel, CalendarWriteNeedsBackupDomainKeyAndInitMode) {
    enum Missing { kNothing, kDbp, kKey, kInit, kWrongKeyOrder };
    for (Missing m : {kNothing, kDbp, kKey, kInit, kWrongKeyOrder}) {
        RtcBoard b;
        if (m == kInit) {
            b.unlock();
        } else {
            b.enter_init();
        }
        if (m == kKey) b.lock();
        if (m == kWrongKeyOrder) {
            hw::write(rtc::WPR, rtc::WPR_KEY1);
            hw::write(rtc::WPR, 0x00);
            hw::write(rtc::WPR, rtc::WPR_KEY2);
        }
        if (m == kDbp) hw::clear(pwr::CR, pwr::CR_DBP);
        b.board.clear_warnings();
        hw::write(rtc::TR, 0x00123456);
        const bool written = (b.board.rtc.calendar().hours == 12);
        EXPECT_EQ(written, m == kNothing) << "case " << m;
        EXPECT_EQ(b.board.warnings().size(), m == kNothing ? 0u : 1u) << "case " << m << "\n"
                                                                      << b.warnings();
    }
}

TEST(RtcModel, InitfFollowsInitAfterTwoClocksAndCountingStops) {
    RtcBoard b;
    b.unlock();
    hw::write(rtc::ISR, kEnterInit);
    EXPECT_EQ(hw::read(rtc::ISR) & rtc::ISR_INITF, 0u);
    b.cpu.run_for(100 * us);  // a little over 2 periods of 32.768 kHz
    EXPECT_NE(hw::read(rtc::ISR) & rtc::ISR_INITF, 0u);
    const auto before = b.board.rtc.seconds_counted();
    b.cpu.run_for(3 * sec);
    EXPECT_EQ(b.board.rtc.seconds_counted(), before);
    b.exit_init();
    b.cpu.run_for(1 * sec + 1 * ms);
    EXPECT_EQ(b.board.rtc.seconds_counted(), before + 1);
    EXPECT_TRUE(b.board.warnings().empty()) << b.warnings();
}

// Reading TR holds the date until DR is read, so a time and date read across midnight
// still belong together; a second TR read before DR gives the held time.
TEST(RtcModel, ReadingTimeHoldsTheDateUntilItIsRead) {
    RtcBoard b;
    b.board.rtc.set_calendar(Cal{23, 12, 31, 7, 23, 59, 59});
    b.cpu.run_for(10 * us);
    const std::uint32_t tr = hw::read(rtc::TR);
    b.cpu.run_for(2 * sec);  // the calendar passes midnight meanwhile
    EXPECT_EQ(hw::read(rtc::TR), tr);
    EXPECT_EQ(hw::read(rtc::DR) & rtc::DR_RESERVED_MASK, 0x0023F231u);  // Sunday, 12-31, 23
    EXPECT_EQ(tr, 0x00235959u);
    b.cpu.run_for(10 * us);
    EXPECT_EQ(hw::read(rtc::TR), 0x00000001u);
    EXPECT_EQ(hw::read(rtc::DR) & rtc::DR_RESERVED_MASK, 0x00242101u);  // Monday, 01-01, 24
}

TEST(RtcModel, ShadowsStaleAfterInitUntilRsfSets) {
    RtcBoard b;
    b.cpu.run_for(10 * ms);
    (void)hw::read(rtc::DR);
    b.enter_init();
    hw::write(rtc::TR, 0x00101010);
    b.exit_init();
    // No wait for RSF: the shadow still holds the time from before INIT mode.
    EXPECT_EQ(hw::read(rtc::TR), 0u);
    (void)hw::read(rtc::DR);
    EXPECT_EQ(hw::read(rtc::ISR) & rtc::ISR_RSF, 0u);
    EXPECT_TRUE(b.wait_isr(rtc::ISR_RSF, true));
    EXPECT_EQ(hw::read(rtc::TR), 0x00101010u);
    (void)hw::read(rtc::DR);
    EXPECT_TRUE(b.board.warnings().empty()) << b.warnings();
}

TEST(RtcModel, CalendarRollsOverByTheChipsRules) {
    struct Case {
        Cal from, to;
        bool fmt12;
    };
    const Case cases[] = {
        {{99, 12, 31, 5, 23, 59, 59}, {0, 1, 1, 6, 0, 0, 0}, false},
        {{0, 2, 28, 1, 23, 59, 59}, {0, 2, 29, 2, 0, 0, 0}, false},  // 00 is a leap year
        {{24, 2, 28, 3, 23, 59, 59}, {24, 2, 29, 4, 0, 0, 0}, false},
        {{1, 2, 28, 3, 23, 59, 59}, {1, 3, 1, 4, 0, 0, 0}, false},
        {{0, 2, 29, 2, 23, 59, 59}, {0, 3, 1, 3, 0, 0, 0}, false},
        {{23, 4, 30, 7, 23, 59, 59}, {23, 5, 1, 1, 0, 0, 0}, false},  // Sunday to Monday
        {{23, 1, 31, 2, 23, 59, 59}, {23, 2, 1, 3, 0, 0, 0}, false},
        {{23, 6, 15, 4, 9, 59, 59}, {23, 6, 15, 4, 10, 0, 0}, false},
        {{23, 6, 15, 4, 11, 59, 59, false}, {23, 6, 15, 4, 12, 0, 0, true}, true},
        {{23, 6, 15, 4, 12, 59, 59, true}, {23, 6, 15, 4, 1, 0, 0, true}, true},
        {{23, 6, 15, 4, 11, 59, 59, true}, {23, 6, 16, 5, 12, 0, 0, false}, true},
    };
    for (const auto& c : cases) {
        RtcBoard b;
        if (c.fmt12) {
            b.enter_init();
            b.unlock();
            hw::set(rtc::CR, rtc::CR_FMT);
            b.exit_init();
        }
        b.cpu.run_for(10 * us);
        b.board.rtc.set_calendar(c.from);
        b.cpu.run_for(1 * sec + 1 * ms);  // INIT mode restarted the second
        const Cal got = b.board.rtc.calendar();
        EXPECT_EQ(got, c.to) << "from " << c.from.year << "-" << c.from.month << "-" << c.from.day
                             << " " << c.from.hours << ": got " << got.year << "-" << got.month
                             << "-" << got.day << " wd " << got.weekday << " " << got.hours << ":"
                             << got.minutes << ":" << got.seconds << " pm " << got.pm;
        EXPECT_TRUE(b.board.warnings().empty()) << b.warnings();
    }
}

TEST(RtcModel, InvalidDateWrittenInInitModeWarns) {
    RtcBoard b;
    b.enter_init();
    hw::write(rtc::DR, 0x00012230);  // year 01, Tuesday, February 30
    b.exit_init();
    EXPECT_EQ(b.board.warnings().size(), 1u) << b.warnings();
}

// The ISR flags clear on a written 0 and ignore a 1; INIT and RSF need the key.
TEST(RtcModel, IsrAccessTypes) {
    RtcBoard b;
    b.unlock();
    hw::write(rtc::CR, 0x4u);  // ck_spre
    hw::write(rtc::WUTR, 0);
    hw::set(rtc::CR, rtc::CR_WUTE);
    b.lock();
    b.cpu.run_for(1 * sec + 1 * ms);
    ASSERT_NE(hw::read(rtc::ISR) & rtc::ISR_WUTF, 0u);
    hw::write(rtc::ISR, ~rtc::ISR_INIT);  // a written 1 changes no flag
    EXPECT_NE(hw::read(rtc::ISR) & rtc::ISR_WUTF, 0u);
    const std::uint32_t rsf_before = hw::read(rtc::ISR) & rtc::ISR_RSF;
    hw::write(rtc::ISR, ~(rtc::ISR_WUTF | rtc::ISR_INIT));  // allowed without the key
    EXPECT_EQ(hw::read(rtc::ISR) & rtc::ISR_WUTF, 0u);
    EXPECT_EQ(hw::read(rtc::ISR) & rtc::ISR_RSF, rsf_before);
    EXPECT_TRUE(b.board.warnings().empty()) << b.warnings();
    hw::write(rtc::ISR, ~(rtc::ISR_RSF | rtc::ISR_INIT));  // locked: RSF stays
    EXPECT_EQ(hw::read(rtc::ISR) & rtc::ISR_RSF, rsf_before);
    hw::write(rtc::ISR, kEnterInit);  // locked: no INIT mode
    b.cpu.run_for(1 * ms);
    EXPECT_EQ(hw::read(rtc::ISR) & (rtc::ISR_INIT | rtc::ISR_INITF), 0u);
    EXPECT_EQ(b.board.warnings().size(), 2u) << b.warnings();
}

TEST(RtcModel, WakeUpEveryWutPlusOnePeriodsOfTheSelectedClock) {
    struct Case {
        std::uint32_t wucksel, wut;
        std::uint64_t in_10s;
    };
    const Case cases[] = {
        {4, 0, 10},      // ck_spre, every second
        {4, 4, 2},       // every 5 s
        {0, 2047, 10},   // 32768 / 16 / 2048
        {1, 1023, 40},   // 32768 / 8 / 1024 = 4 Hz
        {3, 16383, 10},  // 32768 / 2 / 16384
        {6, 0, 0},       // 17-bit: 65537 s
    };
    for (const auto& c : cases) {
        RtcBoard b;
        b.unlock();
        hw::modify(rtc::CR, rtc::CR_WUCKSEL, c.wucksel);
        hw::write(rtc::WUTR, c.wut);
        hw::set(rtc::CR, rtc::CR_WUTE);
        b.lock();
        // The flag is not cleared here: each one still counts once.
        b.cpu.run_for(10 * sec + 1 * ms);
        EXPECT_EQ(b.board.rtc.wakeups(), c.in_10s) << "WUCKSEL " << c.wucksel << " WUT " << c.wut;
        EXPECT_TRUE(b.board.warnings().empty()) << b.warnings();
    }
}

TEST(RtcModel, WakeUpConfigurationNeedsWutwf) {
    RtcBoard b;
    b.unlock();
    hw::write(rtc::CR, 0x4u | rtc::CR_WUTE);
    b.cpu.run_for(1 * ms);
    EXPECT_EQ(hw::read(rtc::ISR) & rtc::ISR_WUTWF, 0u);
    hw::write(rtc::WUTR, 9);
    EXPECT_EQ(hw::read(rtc::WUTR), 0xFFFFu);
    hw::clear(rtc::CR, rtc::CR_WUTE);
    hw::modify(rtc::CR, rtc::CR_WUCKSEL, 0x0u);  // before WUTWF is back
    EXPECT_EQ(hw::read(rtc::CR) & rtc::CR_WUCKSEL, 0x4u);
    EXPECT_EQ(b.board.warnings().size(), 2u) << b.warnings();
    EXPECT_TRUE(b.wait_isr(rtc::ISR_WUTWF, true));
    hw::write(rtc::WUTR, 9);
    EXPECT_EQ(hw::read(rtc::WUTR), 9u);
}

// WUTF and WUTIE make the output; EXTI latches its rising edge only when line 22 is
// unmasked and rising-edge triggered; the pending bit clears on a written 1.
TEST(RtcModel, WakeUpReachesTheNvicThroughExtiLine22) {
    struct Case {
        bool imr, rtsr, wutie;
        bool pending;
    };
    const Case cases[] = {
        {true, true, true, true},
        {false, true, true, false},
        {true, false, true, false},
        {true, true, false, false},
    };
    for (const auto& c : cases) {
        RtcBoard b;
        if (c.imr) hw::set(exti::IMR, exti::IMR_MR22);
        if (c.rtsr) hw::set(exti::RTSR, exti::RTSR_TR22);
        b.unlock();
        hw::write(rtc::WUTR, 0);
        hw::write(rtc::CR, 0x4u | rtc::CR_WUTE | (c.wutie ? rtc::CR_WUTIE : 0));
        b.lock();
        b.cpu.run_for(1 * sec + 1 * ms);
        EXPECT_EQ((hw::read(exti::PR) & exti::PR_PR22) != 0, c.pending);
        EXPECT_EQ(b.board.nvic.line(3), c.pending);
        hw::write(exti::PR, exti::PR_PR22);
        EXPECT_EQ(hw::read(exti::PR), 0u);
        EXPECT_FALSE(b.board.nvic.line(3));
        EXPECT_TRUE(b.board.warnings().empty()) << b.warnings();
    }
}

// With WUTF never cleared there is no second edge, so no second request.
TEST(RtcModel, UnclearedWutfRaisesNoFurtherEdge) {
    RtcBoard b;
    hw::set(exti::IMR, exti::IMR_MR22);
    hw::set(exti::RTSR, exti::RTSR_TR22);
    b.unlock();
    hw::write(rtc::WUTR, 0);
    hw::write(rtc::CR, 0x4u | rtc::CR_WUTE | rtc::CR_WUTIE);
    b.lock();
    b.cpu.run_for(1 * sec + 1 * ms);
    hw::write(exti::PR, exti::PR_PR22);
    b.cpu.run_for(3 * sec);
    EXPECT_EQ(hw::read(exti::PR), 0u);
    hw::write(rtc::ISR, ~(rtc::ISR_WUTF | rtc::ISR_INIT));
    b.cpu.run_for(1 * sec);
    EXPECT_EQ(hw::read(exti::PR), exti::PR_PR22);
}

TEST(ExtiModel, SoftwareTriggerAndFallingEdge) {
    Board board;
    NativeCpu cpu(board);
    hw::write(exti::SWIER, exti::SWIER_SWIER22);  // masked: nothing latches
    EXPECT_EQ(hw::read(exti::PR), 0u);
    hw::write(exti::IMR, exti::IMR_MR22);
    hw::write(exti::SWIER, exti::SWIER_SWIER22);  // already 1: no new request
    EXPECT_EQ(hw::read(exti::PR), 0u);
    hw::write(exti::SWIER, 0);
    EXPECT_EQ(hw::read(exti::SWIER), exti::SWIER_SWIER22);  // clears only with PR
    hw::write(exti::PR, exti::PR_PR22);
    EXPECT_EQ(hw::read(exti::SWIER), 0u);
    hw::write(exti::SWIER, exti::SWIER_SWIER22);
    EXPECT_EQ(hw::read(exti::PR), exti::PR_PR22);
    EXPECT_TRUE(board.nvic.line(3));
    hw::write(exti::PR, exti::PR_PR22);
    hw::write(exti::FTSR, exti::FTSR_TR22);
    board.exti.set_line(22, true);
    EXPECT_EQ(hw::read(exti::PR), 0u);
    board.exti.set_line(22, false);
    EXPECT_EQ(hw::read(exti::PR), exti::PR_PR22);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// PR is write-1-to-clear line by line: a 1 clears its line, a 0 leaves its line pending. A
// read-modify-write that means to clear one line (writing back the others' 1s and a 0 for
// it) clears every other line and not the one it meant.
TEST(ExtiModel, PendingClearsOnlyOnTheLinesWrittenWithOne) {
    Board board;
    NativeCpu cpu(board);
    constexpr std::uint32_t kLine0 = 1u << 0;
    hw::write(exti::IMR, exti::IMR_MR22 | kLine0);
    hw::write(exti::RTSR, exti::RTSR_TR22 | kLine0);
    board.exti.set_line(0, true);
    board.exti.set_line(22, true);
    ASSERT_EQ(hw::read(exti::PR), exti::PR_PR22 | kLine0);
    hw::write(exti::PR, 0);
    EXPECT_EQ(hw::read(exti::PR), exti::PR_PR22 | kLine0);
    hw::write(exti::PR, exti::PR_PR22);
    EXPECT_EQ(hw::read(exti::PR), kLine0);
    EXPECT_FALSE(board.nvic.line(3)) << "the wake-up's request went with its line";
    EXPECT_TRUE(board.nvic.line(6)) << "line 0's request stays";
    board.exti.set_line(22, false);
    board.exti.set_line(22, true);
    hw::write(exti::PR, hw::read(exti::PR) & ~exti::PR_PR22);
    EXPECT_EQ(hw::read(exti::PR), exti::PR_PR22);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}
