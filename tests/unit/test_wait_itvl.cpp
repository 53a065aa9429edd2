// Millisecond waits against the tick. The tick is set by hand: no SysTick runs here.
#include <gtest/gtest.h>

#include "board.hpp"
#include "hal.h"
#include "native_cpu.hpp"
#include "Wait_Itvl.h"

namespace {

struct WaitStep {
    uint32_t tick;  // tick value at this call
    int result;     // expected result
    uint8_t job_after;
};

struct WaitCase {
    const char* name;
    uint8_t job;
    uint32_t start;
    uint32_t interval;
    std::vector<WaitStep> steps;
    uint32_t start_after;  // expected start tick at the end
};

class WaitSeq : public ::testing::Test {
  protected:
    sim::Board board;
    sim::NativeCpu cpu{board};
};

}  // namespace

TEST_F(WaitSeq, InterfaceTable) {
    const std::vector<WaitCase> cases = {
        {"interval 5 from tick 100: -1 through 105, 0 at 106",
         0,
         0,
         5,
         {{100, -1, 1}, {100, -1, 1}, {103, -1, 1}, {105, -1, 1}, {106, 0, 0}},
         100},
        {"interval 0 ends once the tick has moved",
         0,
         0,
         0,
         {{7, -1, 1}, {7, -1, 1}, {8, 0, 0}},
         7},
        {"across the wrap: start 0xFFFFFFF0, now 5 is 21 elapsed",
         1,
         0xFFFFFFF0u,
         20,
         {{0xFFFFFFFFu, -1, 1}, {4, -1, 1}, {5, 0, 0}},
         0xFFFFFFF0u},
        {"job 2 reports 1, resets, leaves the start tick", 2, 1234, 10, {{50, 1, 0}}, 1234},
        {"job 255 likewise; the next call starts afresh",
         255,
         1234,
         10,
         {{50, 1, 0}, {60, -1, 1}},
         60},
        {"after 0 the next call starts a new wait",
         1,
         10,
         2,
         {{13, 0, 0}, {20, -1, 1}, {22, -1, 1}, {23, 0, 0}},
         20},
        {"late poll: far past the interval still ends once", 1, 0, 3, {{1000, 0, 0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t job = c.job;
        uint32_t start = c.start;
        for (const auto& s : c.steps) {
            uwTick = s.tick;
            EXPECT_EQ(Wait_mSec_Seq(&job, &start, c.interval), s.result) << "at tick " << s.tick;
            EXPECT_EQ(job, s.job_after) << "at tick " << s.tick;
        }
        EXPECT_EQ(start, c.start_after);
    }
}

TEST_F(WaitSeq, TwoWaitsSideBySideDoNotDisturbEachOther) {
    uint8_t ja = 0, jb = 0;
    uint32_t sa = 0, sb = 0;
    uwTick = 10;
    EXPECT_EQ(Wait_mSec_Seq(&ja, &sa, 3), -1);
    uwTick = 12;
    EXPECT_EQ(Wait_mSec_Seq(&jb, &sb, 3), -1);
    uwTick = 14;
    EXPECT_EQ(Wait_mSec_Seq(&ja, &sa, 3), 0);
    EXPECT_EQ(Wait_mSec_Seq(&jb, &sb, 3), -1);
    uwTick = 16;
    EXPECT_EQ(Wait_mSec_Seq(&jb, &sb, 3), 0);
    EXPECT_EQ(sa, 10u);
    EXPECT_EQ(sb, 12u);
}

TEST(WaitBlocking, ReturnsOnceMoreThanTheIntervalHasPassed) {
    sim::Board board;
    sim::NativeCpu cpu(board);
    (void)HAL_Init();
    const uint32_t t0 = uwTick;
    const sim::Time b0 = board.now();
    Wait_mSec(20);
    EXPECT_EQ(uwTick - t0, 21u);
    // More than 20 ms, at most 21 ms of board time plus a few core clocks.
    EXPECT_GT(board.now() - b0, 20 * sim::ms);
    EXPECT_LE(board.now() - b0, 21 * sim::ms + 10 * sim::us);
}
