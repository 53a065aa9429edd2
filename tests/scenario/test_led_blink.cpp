// The heartbeat on the whole firmware: PA5's timeline from reset over an hour of board time.
#include <gtest/gtest.h>

#include <vector>

#include "board.hpp"
#include "firmware_run.hpp"

using namespace sim;

namespace {

constexpr Time kOn = 1000 * ms;
constexpr Time kOff = 2000 * ms;
// A phase ends on the first tick after its interval, read up to one tick after it began.
constexpr Time kSlack = 1 * ms + 100 * us;

struct Case {
    const char* name;
    Time lse_startup;
    Time run;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class LedTimeline : public ::testing::TestWithParam<Case> {};

TEST_P(LedTimeline, LitFirstThenOneSecondOnTwoOff) {
    const Case& c = GetParam();
    BoardConfig config;
    config.lse_startup = c.lse_startup;
    test::FirmwareRun run(config);
    std::vector<SignalChange> led;
    run.board.on_signal([&](const SignalChange& s) {
        if (s.name == "PA5") led.push_back(s);
    });
    run.cpu.run_for(c.run);
    ASSERT_FALSE(run.cpu.halted()) << run.cpu.trap()->handler;

    // The main loop, whose first pass lights the LED, begins once the clock set-up is done,
    // and that waits for the 32.768 kHz crystal: its start-up dominates. After it come the
    // PLL lock, the two over-drive steps and the clock switch, all well under a millisecond.
    ASSERT_FALSE(led.empty());
    const Time earliest = config.lse_startup + config.pll_lock + 2 * config.overdrive_step;
    EXPECT_GE(led[0].time, earliest);
    EXPECT_LT(led[0].time, earliest + 2 * ms);

    const std::size_t cycles = static_cast<std::size_t>((c.run - led[0].time) / (kOn + kOff));
    ASSERT_GE(led.size(), 2 * cycles);
    for (std::size_t i = 0; i < led.size(); ++i) {
        ASSERT_EQ(led[i].level, i % 2 == 0) << "change " << i << " at " << format_time(led[i].time);
        if (i == 0) continue;
        const Time d = led[i].time - led[i - 1].time;
        const Time want = led[i - 1].level ? kOn : kOff;
        ASSERT_GE(d, want) << "phase " << i << " ending at " << format_time(led[i].time);
        ASSERT_LE(d, want + kSlack) << "phase " << i << " ending at " << format_time(led[i].time);
    }
    EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Firmware, LedTimeline,
                         ::testing::Values(Case{"OneHour", 500 * ms, 3600 * sec + 10 * sec},
                                           Case{"SlowCrystal", 1800 * ms, 60 * sec}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
