// The heartbeat on the whole firmware: PA5's timeline from reset, over an hour of board time
// on the host build. The chip image runs every instruction of every millisecond's tick and
// main-loop passes (the host build skips its idle polling almost for free), about ten board
// seconds per host second, so there the long run covers two minutes.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "board.hpp"
#include "dual_target.hpp"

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
    Time emulated_run;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class LedTimeline : public ::testing::TestWithParam<std::tuple<dual::Cpu, Case>> {};

TEST_P(LedTimeline, LitFirstThenOneSecondOnTwoOff) {
    const auto [cpu, c] = GetParam();
    BoardConfig config;
    config.lse_startup = c.lse_startup;
    const auto fw = dual::boot(cpu, config);
    std::vector<SignalChange> led;
    fw->board().on_signal([&](const SignalChange& s) {
        if (s.name == "PA5") led.push_back(s);
    });
    const Time run = cpu == dual::Cpu::native ? c.run : c.emulated_run;
    fw->run_for(run);
    ASSERT_FALSE(fw->halted()) << fw->trap_text();

    // The main loop, whose first pass lights the LED, begins once the clock set-up is done,
    // and that waits for the 32.768 kHz crystal: its start-up dominates. After it come the
    // PLL lock, the two over-drive steps and the clock switch, all well under a millisecond.
    ASSERT_FALSE(led.empty());
    const Time earliest = config.lse_startup + config.pll_lock + 2 * config.overdrive_step;
    EXPECT_GE(led[0].time, earliest);
    EXPECT_LT(led[0].time, earliest + 2 * ms);

    const std::size_t cycles = static_cast<std::size_t>((run - led[0].time) / (kOn + kOff));
    ASSERT_GE(led.size(), 2 * cycles);
    for (std::size_t i = 0; i < led.size(); ++i) {
        ASSERT_EQ(led[i].level, i % 2 == 0) << "change " << i << " at " << format_time(led[i].time);
        if (i == 0) continue;
        const Time d = led[i].time - led[i - 1].time;
        const Time want = led[i - 1].level ? kOn : kOff;
        ASSERT_GE(d, want) << "phase " << i << " ending at " << format_time(led[i].time);
        ASSERT_LE(d, want + kSlack) << "phase " << i << " ending at " << format_time(led[i].time);
    }
    EXPECT_TRUE(fw->board().warnings().empty()) << fw->board().warnings_text();
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, LedTimeline,
    ::testing::Combine(dual::kBothCpus,
                       ::testing::Values(Case{"LongRun", 500 * ms, 3600 * sec + 10 * sec,
                                              120 * sec},
                                         Case{"SlowCrystal", 1800 * ms, 60 * sec, 60 * sec})),
    [](const auto& info) {
        return std::string(dual::name(std::get<0>(info.param))) + "_" +
               std::get<1>(info.param).name;
    });

}  // namespace
