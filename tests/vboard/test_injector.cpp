// Faults put on the line by hand reach USART2's receiver at their board time, and the
// firmware answers the next request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_run.hpp"
#include "injector.hpp"
#include "options.hpp"
#include "serial_peer.hpp"

using namespace sim;

namespace {

struct Report {
    Time time;
    std::string text;
};

class InjectedFault : public ::testing::TestWithParam<const char*> {};

// The fault lands inside a request: a receiver that sees the error drops the request so far
// (the port goes down and comes up again), so only the byte after the fault is echoed. Had
// the fault gone unseen, its frame's data would join the request and all of it come back.
TEST_P(InjectedFault, CutsTheRequestInProgressAtItsTimeAndTheNextRequestIsAnswered) {
    std::string error;
    const auto inj = vboard::parse_injection(std::string(GetParam()) + "@1.22", error);
    ASSERT_TRUE(inj) << error;
    test::FirmwareRun run;
    ScriptedPeer peer(run.board);
    std::vector<Report> reports;
    vboard::schedule_injections(run.board, peer, {*inj}, [&](Time t, const std::string& text) {
        reports.push_back({t, text});
    });

    run.cpu.run_until(1200 * ms);
    ASSERT_FALSE(run.cpu.halted()) << run.cpu.trap()->handler;
    peer.send("RTC C0");
    run.cpu.run_until(1220 * ms - 1 * us);
    EXPECT_TRUE(reports.empty());
    run.cpu.run_until(1230 * ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].time, 1220 * ms);
    EXPECT_NE(reports[0].text.find(GetParam()), std::string::npos) << reports[0].text;
    peer.send("1");
    run.cpu.run_for(200 * ms);
    EXPECT_EQ(peer.text(), "1");

    peer.clear();
    peer.send("RTC C01");
    run.cpu.run_for(200 * ms);
    EXPECT_EQ(peer.text().rfind("OK : RTC C01 : 20", 0), 0u) << peer.text();
    EXPECT_EQ(peer.errors(), 0u);
    EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, InjectedFault, ::testing::Values("framing", "noise", "overrun"));

TEST(InjectedFaultTiming, WaitsForTheHostsFramesThenSaysWhenItStarted) {
    std::string error;
    const auto inj = vboard::parse_injection("framing@1", error);
    ASSERT_TRUE(inj) << error;
    test::FirmwareRun run;
    ScriptedPeer peer(run.board);
    std::vector<Report> reports;
    vboard::schedule_injections(run.board, peer, {*inj}, [&](Time t, const std::string& text) {
        reports.push_back({t, text});
    });
    run.cpu.run_until(1 * sec - 100 * us);
    peer.send("0123456789");  // on the line until about 1.000768 s
    const Time free = peer.line_free_at();
    ASSERT_GT(free, 1 * sec);
    run.cpu.run_until(free + 1 * ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].time, free);
}

TEST(VboardOptions, SpeedAndInjectionForms) {
    struct Case {
        const char* text;
        double factor;
    };
    for (const Case& c :
         {Case{"realtime", 1.0}, Case{"max", 0.0}, Case{"10", 10.0}, Case{"0.5", 0.5},
          Case{"2x", 2.0}, Case{"0.001", 0.001}, Case{"10000", 10000.0}}) {
        std::string error;
        const auto f = vboard::parse_speed(c.text, error);
        ASSERT_TRUE(f) << c.text << ": " << error;
        EXPECT_EQ(*f, c.factor) << c.text;
    }
    std::string error;
    const auto inj = vboard::parse_injection("overrun@2.000001", error);
    ASSERT_TRUE(inj) << error;
    EXPECT_EQ(inj->kind, vboard::FaultKind::overrun);
    EXPECT_EQ(inj->at, 2 * sec + 1 * us);
    EXPECT_EQ(vboard::parse_board_seconds("0", 10), Time{0});
    EXPECT_EQ(vboard::parse_board_seconds("10", 10), 10 * sec);
    EXPECT_FALSE(vboard::parse_board_seconds("10.5", 10));
}

}  // namespace
