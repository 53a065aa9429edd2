// The status LED jobs, step by step against a tick the test sets, on the board's PA5.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Blk_LED_Stat.h"
#include "board.hpp"
#include "hal.h"
#include "hw.hpp"
#include "native_cpu.hpp"
#include "regs/gpio.hpp"
#include "regs/rcc.hpp"

using namespace sim;

namespace {

constexpr int kLedPin = 5;
// Marks a Step field as unused. The jobs also return -1 while they are running, so result has no
// such default and is compared in each step.
constexpr int kKeep = -1;

// One call of a job. Inputs first (kKeep: leave as it is), then what must hold afterwards
// (kKeep: not checked).
struct Step {
    // Becomes uwTick for this call. The designated initialisers below must follow the order of
    // these declarations, so a new field needs its place in both.
    uint32_t tick;
    int set_job = kKeep;
    int set_restart = kKeep;
    int set_init_done = kKeep;
    bool mark = false;  // give PA5 a very high speed, which only a new pin set-up undoes
    uint32_t on = 1000;
    uint32_t off = 2000;
    int result;
    int job;
    int led = kKeep;
    int restart = kKeep;
    int init_done = kKeep;
    int set_up = kKeep;  // 1: PA5 was (re)configured as the LED output in this call
};

struct Scenario {
    const char* name;
    bool with_init;  // Blk_LED_Stat_with_Init, else Blk_LED_Stat after Init_LED_Stat
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Scenario's namespace;
// without it, reports would show the parameter as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// True when PA5 has exactly what the set-up gives it: push-pull output, speed 0, no pull. A step
// with mark raises the speed, which makes this false until the pin is set up again.
bool pa5_set_up_fresh(Board& board) {
    return board.gpio[0]->config(kLedPin) ==
           (Gpio::PinConfig{Gpio::Mode::output, false, 0, Gpio::Pull::none, 0});
}

// Steps shared by several scenarios: the first on-phase, then the switch off at 1001 ms.
const std::vector<Step> kToOffPhase = {
    {.tick = 0,
     .set_job = 0,
     .set_init_done = 0,
     .result = -1,
     .job = 1,
     .led = 1,
     .init_done = 1,
     .set_up = 1},
    {.tick = 0, .result = -1, .job = 1, .led = 1},  // the wait starts here
    {.tick = 1000, .result = -1, .job = 1, .led = 1},
    {.tick = 1001, .result = -1, .job = 2, .led = 0},
};

// Works on a copy of a, so kToOffPhase stays intact for the next scenario. That list must be
// defined above kScenarios, because both are built at start-up in the order of their definitions.
std::vector<Step> then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LedJob : public ::testing::TestWithParam<Scenario> {};

// Plays a scenario as a main loop would, one job call per step. The variable job lives across the
// steps, so each call goes on from where the last one stopped unless the step overrides it. The
// with_init scenarios clear the set-up flag in their first step, so the job has to configure the
// pin itself.
TEST_P(LedJob, Steps) {
    const Scenario& sc = GetParam();
    Board board;
    NativeCpu cpu(board);
    std::vector<SignalChange> signals;
    board.on_signal([&](const SignalChange& c) { signals.push_back(c); });
    if (!sc.with_init) Init_LED_Stat();
    uint8_t job = 0;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& s = sc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at tick " + std::to_string(s.tick));
        // A wait is over once more than its length has passed: begun at 0 with 1000, it still
        // holds at 1000 and ends at 1001. Across the wrap, 0xFFFFFF00 to 0x2E8 is 256 + 744 = 1000
        // ms, still waiting, and 0x2E9 ends it.
        uwTick = s.tick;
        if (s.set_job != kKeep) job = static_cast<uint8_t>(s.set_job);
        if (s.set_restart != kKeep)
            GLB_int16_Restart_LED_Stat = static_cast<int16_t>(s.set_restart);
        if (s.set_init_done != kKeep) {
            GLB_int16_LED_Stat_Init_Done = static_cast<int16_t>(s.set_init_done);
        }
        // This writes to port A and needs its clock, so mark belongs in a step after the pin has
        // been set up.
        if (s.mark) hw::set(gpio::GPIOA_BASE + gpio::OSPEEDR, gpio::FIELD2 << (2 * kLedPin));
        // A phase takes its length from the call that enters it. With off 50 passed at 1001 and
        // 9999 on the next call, the off phase still ends at 1052, the first tick more than 50 ms
        // after its wait began.
        const int r = sc.with_init ? Blk_LED_Stat_with_Init(&job, s.on, s.off)
                                   : Blk_LED_Stat(&job, s.on, s.off);
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(job, s.job);
        if (s.led != kKeep) {
            EXPECT_EQ(board.gpio[0]->level(kLedPin), s.led == 1);
        }
        if (s.restart != kKeep) {
            EXPECT_EQ(GLB_int16_Restart_LED_Stat, s.restart);
        }
        if (s.init_done != kKeep) {
            EXPECT_EQ(GLB_int16_LED_Stat_Init_Done, s.init_done);
        }
        if (s.set_up != kKeep) {
            // Expecting 0 needs mark in this or an earlier step, since otherwise the pin still
            // looks freshly set up.
            EXPECT_EQ(pa5_set_up_fresh(board), s.set_up == 1);
        }
    }
    for (const SignalChange& c : signals) EXPECT_EQ(c.name, "PA5");
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// The variants number their states differently. The with_init job lights in 0, waits in 1 and 2
// and goes round without ending, so 3 is unknown. The plain job switches off in 2, waits in 3 and
// returns 0 once at the end of the cycle. An unknown state returns 1, goes to 0 and leaves the LED
// as it was. A restart value of 1 lights the LED at once and is cleared; 2 has no effect and is
// kept.
const Scenario kScenarios[] = {
    {"BlinksLitFirstOnThenOff", true,
     then(kToOffPhase,
          {
              {.tick = 1001, .result = -1, .job = 2, .led = 0},
              {.tick = 3001, .result = -1, .job = 2, .led = 0},
              {.tick = 3002, .result = -1, .job = 1, .led = 1, .init_done = 1, .set_up = 1},
              {.tick = 3002, .result = -1, .job = 1, .led = 1},
              {.tick = 4003, .result = -1, .job = 2, .led = 0},
          })},
    {"UnknownJobLeavesLedAndNextCallLights", true,
     then(kToOffPhase,
          {
              {.tick = 1500, .set_job = 3, .result = 1, .job = 0, .led = 0},
              {.tick = 1500, .mark = true, .result = -1, .job = 1, .led = 1, .set_up = 0},
              {.tick = 1600, .set_job = 255, .result = 1, .job = 0, .led = 1},
              {.tick = 1600, .result = -1, .job = 1, .led = 1},
          })},
    {"RestartInOffPhaseLightsWithoutNewSetUp", true,
     then(kToOffPhase,
          {
              {.tick = 1001, .result = -1, .job = 2, .led = 0},
              {.tick = 2000,
               .set_restart = 1,
               .mark = true,
               .on = 700,
               .result = -1,
               .job = 1,
               .led = 1,
               .restart = 0,
               .init_done = 1,
               .set_up = 0},
              {.tick = 2000, .result = -1, .job = 1, .led = 1},  // wait starts
              {.tick = 2700, .result = -1, .job = 1, .led = 1},  // the 700 latched at restart
              {.tick = 2701, .result = -1, .job = 2, .led = 0},
          })},
    {"RestartOtherThanOneIsIgnoredAndKept", true,
     then(kToOffPhase,
          {
              {.tick = 1001, .set_restart = 2, .result = -1, .job = 2, .led = 0, .restart = 2},
              {.tick = 3002, .result = -1, .job = 1, .led = 1, .restart = 2},
              {.tick = 3002, .set_restart = 0, .result = -1, .job = 1, .restart = 0},
          })},
    {"InitDoneClearedSetsUpOnlyInStateZero", true,
     then(kToOffPhase,
          {
              {.tick = 1001,
               .set_init_done = 0,
               .mark = true,
               .result = -1,
               .job = 2,
               .init_done = 0,
               .set_up = 0},
              {.tick = 3002, .result = -1, .job = 1, .led = 1, .init_done = 0, .set_up = 0},
              {.tick = 3003, .set_job = 9, .result = 1, .job = 0, .init_done = 0},
              {.tick = 3003, .result = -1, .job = 1, .led = 1, .init_done = 1, .set_up = 1},
          })},
    {"NewOnTimeWaitsForTheNextOnPhase",
     true,
     {
         {.tick = 0, .set_job = 0, .set_init_done = 0, .result = -1, .job = 1, .led = 1},
         {.tick = 0, .result = -1, .job = 1},
         {.tick = 500, .on = 300, .result = -1, .job = 1, .led = 1},
         {.tick = 1000, .on = 300, .result = -1, .job = 1, .led = 1},
         {.tick = 1001, .on = 300, .off = 50, .result = -1, .job = 2, .led = 0},
         {.tick = 1001, .on = 300, .off = 9999, .result = -1, .job = 2},
         {.tick = 1051, .on = 300, .result = -1, .job = 2, .led = 0},
         {.tick = 1052, .on = 300, .result = -1, .job = 1, .led = 1},
         {.tick = 1052, .on = 300, .result = -1, .job = 1},
         {.tick = 1352, .on = 300, .result = -1, .job = 1, .led = 1},
         {.tick = 1353, .on = 300, .result = -1, .job = 2, .led = 0},
     }},
    {"WaitAcrossTheTickWrap",
     true,
     {
         {.tick = 0xFFFFFF00u, .set_job = 0, .set_init_done = 0, .result = -1, .job = 1},
         {.tick = 0xFFFFFF00u, .result = -1, .job = 1},
         {.tick = 0x000002E8u, .result = -1, .job = 1, .led = 1},  // 1000 ms after
         {.tick = 0x000002E9u, .result = -1, .job = 2, .led = 0},
     }},
    {"OneCycleEndsWithZeroOnce",
     false,
     {
         {.tick = 0, .result = -1, .job = 1, .led = 1},
         {.tick = 0, .result = -1, .job = 1},
         {.tick = 1000, .result = -1, .job = 1, .led = 1},
         {.tick = 1001, .result = -1, .job = 2, .led = 1},  // switched one call later
         {.tick = 1001, .result = -1, .job = 3, .led = 0},
         {.tick = 1001, .result = -1, .job = 3},
         {.tick = 3001, .result = -1, .job = 3, .led = 0},
         {.tick = 3002, .result = 0, .job = 0, .led = 0},
         {.tick = 3002, .result = -1, .job = 1, .led = 1},
     }},
    {"OneCycleRestartAndUnknownJobs",
     false,
     {
         {.tick = 0, .result = -1, .job = 1, .led = 1},
         {.tick = 0, .result = -1, .job = 1},
         {.tick = 1001, .result = -1, .job = 2},
         {.tick = 1001, .result = -1, .job = 3, .led = 0},
         {.tick = 1200, .set_restart = 1, .result = -1, .job = 1, .led = 1, .restart = 0},
         {.tick = 1200, .set_restart = 2, .result = -1, .job = 1, .restart = 2},
         {.tick = 1300, .set_job = 4, .result = 1, .job = 0, .led = 1},
         {.tick = 1300, .set_job = 255, .result = 1, .job = 0, .led = 1},
     }},
};

INSTANTIATE_TEST_SUITE_P(Blk, LedJob, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Every job number on the first call of a fresh job: what it answers and where it goes.
struct Entry {
    bool with_init;
    int job_in;
    int result;
    int job_out;
    int led;  // level after the call (LED dark before it)
};

class LedJobEntry : public ::testing::TestWithParam<Entry> {};

// Drops the job into a state without the calls that normally lead there. Entering state 1 leaves
// the LED dark, which shows that lighting belongs to state 0 and not to the wait.
TEST_P(LedJobEntry, FirstCall) {
    const Entry& e = GetParam();
    Board board;
    NativeCpu cpu(board);
    Init_LED_Stat();
    // Marks the set-up as done, since Init_LED_Stat has just configured the pin.
    GLB_int16_LED_Stat_Init_Done = 1;
    uint8_t job = static_cast<uint8_t>(e.job_in);
    const int r =
        e.with_init ? Blk_LED_Stat_with_Init(&job, 1000, 2000) : Blk_LED_Stat(&job, 1000, 2000);
    EXPECT_EQ(r, e.result);
    EXPECT_EQ(job, e.job_out);
    EXPECT_EQ(board.gpio[0]->level(kLedPin), e.led == 1);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// The first unknown state is 3 for the with_init job and 4 for the plain one; 255 is the largest a
// uint8_t holds. State 2 is a wait in the first job and stays 2, but in the second it switches off
// and moves on to 3.
INSTANTIATE_TEST_SUITE_P(Blk, LedJobEntry,
                         ::testing::Values(Entry{true, 0, -1, 1, 1}, Entry{true, 1, -1, 1, 0},
                                           Entry{true, 2, -1, 2, 0}, Entry{true, 3, 1, 0, 0},
                                           Entry{true, 255, 1, 0, 0}, Entry{false, 0, -1, 1, 1},
                                           Entry{false, 1, -1, 1, 0}, Entry{false, 2, -1, 3, 0},
                                           Entry{false, 3, -1, 3, 0}, Entry{false, 4, 1, 0, 0},
                                           Entry{false, 255, 1, 0, 0}),
                         [](const auto& info) {
                             return std::string(info.param.with_init ? "WithInit" : "OneCycle") +
                                    "Job" + std::to_string(info.param.job_in);
                         });

}  // namespace

// Starts with the output latch already high. The latch must go low before the pin becomes an
// output, or PA5 would drive high for a moment and a signal would be logged.
TEST(LedPin, SetUpSwitchesClockOnAndComesUpDarkWithoutAGlitch) {
    Board board;
    NativeCpu cpu(board);
    // A high level left in the latch from before (the port keeps it while unclocked).
    hw::set(rcc::AHB1ENR, rcc::AHB1ENR_GPIOAEN);
    // The write needs the clock, which is switched off again afterwards so that Init_LED_Stat has
    // to enable it.
    hw::write(gpio::GPIOA_BASE + gpio::BSRR, 1u << kLedPin);
    hw::clear(rcc::AHB1ENR, rcc::AHB1ENR_GPIOAEN);
    std::vector<SignalChange> signals;
    board.on_signal([&](const SignalChange& c) { signals.push_back(c); });
    // Masks out bits 11:10, the field of PA5. The other 15 fields must come through unchanged,
    // those of the debug pins among them.
    const std::uint32_t others = board.gpio[0]->peek(gpio::MODER) & ~(3u << (2 * kLedPin));

    Init_LED_Stat();

    EXPECT_TRUE(board.rcc.gpio_clock(0));
    EXPECT_TRUE(pa5_set_up_fresh(board));
    EXPECT_FALSE(board.gpio[0]->level(kLedPin));
    EXPECT_TRUE(signals.empty()) << "PA5 drove a level while being set up";
    EXPECT_EQ(board.gpio[0]->peek(gpio::MODER) & ~(3u << (2 * kLedPin)), others);
    Status_LED_ON();
    Status_LED_OFF();
    Status_LED_ON();
    // Three signals mean that the first ON was a real change from dark; a wrong count must not
    // reach the indexing below.
    ASSERT_EQ(signals.size(), 3u);
    EXPECT_TRUE(signals[0].level && !signals[1].level && signals[2].level);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}
