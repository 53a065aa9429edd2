// The RTC command set through the whole firmware: requests from a scripted peer on the line
// with real timing, replies as the peer samples them.
#include <gtest/gtest.h>

#include "date_text.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "H_F4_UART2.h"
#include "dual_target.hpp"
#include "serial_peer.hpp"

namespace {

using namespace std::string_view_literals;
using namespace std::chrono;

constexpr sim::Time kSilence = 50 * sim::ms;

std::string Text(sys_seconds t) {
    return test::date_text(t);
}

struct CommandsOnTheLine : ::testing::TestWithParam<dual::Cpu> {
    std::unique_ptr<dual::Target> fw = dual::boot(GetParam());
    sim::ScriptedPeer peer{fw->board()};

    void SetUp() override {
        ASSERT_TRUE(fw->run_until_true(
            [&] { return fw->get(FW_VAR(GLB_int16_vUART2_InitDone)) == 1; }, 2 * sim::sec));
    }
    void TearDown() override {
        EXPECT_FALSE(fw->halted()) << fw->trap_text();
        EXPECT_EQ(peer.errors(), 0u);
        EXPECT_TRUE(fw->board().warnings().empty()) << fw->board().warnings_text();
    }

    // Sends one request and returns everything that comes back until the line has been
    // quiet for a while after the reply's last byte.
    std::string request(std::string_view m) {
        peer.clear();
        peer.send(std::string(m));
        fw->run_until_true([&] { return !peer.received().empty(); }, 1 * sim::sec);
        std::size_t seen = 0;
        do {
            seen = peer.received().size();
            fw->run_for(5 * sim::ms);
        } while (peer.received().size() != seen);
        return peer.text();
    }
    // Board time at which the firmware ran the last request's command: its reply starts a
    // few main-loop passes later, far less than a millisecond.
    sim::Time reply_start() const { return peer.received().front().start; }

    // Sends `m` so that its 50 ms of silence ends at `t`.
    std::string request_handled_at(std::string_view m, sim::Time t) {
        const sim::Time frames = m.size() * 10 * sim::sec / 115200;
        fw->run_until(t - kSilence - frames);
        return request(m);
    }
};

const std::string kStart = "2000/01/01 00:00:00";

TEST_P(CommandsOnTheLine, ReadsRightAfterStartUpGiveTheStartTime) {
    EXPECT_EQ(request("RTC C01\0"sv), "OK : RTC C01 : " + kStart);
    EXPECT_EQ(request("RTC C02\0"sv), "OK : RTC C02 : " + kStart);
}

TEST_P(CommandsOnTheLine, SetTimeThenBothReadsFollowTheNewTimeSecondBySecond) {
    EXPECT_EQ(request("RTC C00,2023/12/31 23:59:59\0"sv), "OK : RTC C00 : Set RTC OK");
    const sim::Time set = reply_start();
    const sys_seconds start = sys_days{2023y / December / 31} + 23h + 59min + 59s;
    for (int k = 0; k < 4; k++) {
        const std::string want = Text(start + seconds(k));
        SCOPED_TRACE(want);
        // Mid-second, both reads of a pair in the same second.
        const sim::Time base = set + k * sim::sec;
        EXPECT_EQ(request_handled_at("RTC C01\0"sv, base + 300 * sim::ms),
                  "OK : RTC C01 : " + want);
        EXPECT_EQ(request_handled_at("RTC C02\0"sv, base + 600 * sim::ms),
                  "OK : RTC C02 : " + want);
    }
}

TEST_P(CommandsOnTheLine, RefusedSetTimeChangesNeitherClock) {
    fw->run_for(2 * sim::sec);
    const std::string r = request("RTC C00,2023/13/31 23:59:59\0"sv);
    EXPECT_EQ(r, "NG : RTC C00 : Parameter Error");
    EXPECT_EQ(r.size(), 30u);
    const std::string rtc = request("RTC C01\0"sv);
    const std::string count = request("RTC C02\0"sv);
    EXPECT_EQ(rtc.substr(0, 32), "OK : RTC C01 : 2000/01/01 00:00:");
    EXPECT_EQ(count.substr(0, 32), "OK : RTC C02 : 2000/01/01 00:00:");
}

TEST_P(CommandsOnTheLine, NotACommandIsEchoedAndTrailingBytesAfterTheZeroAreIgnored) {
    for (std::string_view m : {"rtc c01\0"sv, "RTC  C01\0"sv, "RTC C01\r\n"sv,
                               "RTC C00,2023/12/31 23:59:59\r\n"sv, "hello"sv}) {
        SCOPED_TRACE(std::string(m));
        EXPECT_EQ(request(m), std::string(m));
    }
    EXPECT_EQ(request("RTC C02\0 and more"sv), "OK : RTC C02 : " + kStart);
}

// What an older, longer message left in the buffer never makes or breaks a command.
TEST_P(CommandsOnTheLine, CommandIsTakenFromTheCurrentMessageAlone) {
    EXPECT_EQ(request("RTC C01\0"sv).size(), 34u);
    EXPECT_EQ(request("R"sv), "R");
    EXPECT_EQ(request("RTC C0"sv), "RTC C0");

    EXPECT_EQ(request("RTC C01XYZ"sv), "RTC C01XYZ");
    EXPECT_EQ(request("RTC C01"sv), "OK : RTC C01 : " + kStart);

    EXPECT_EQ(request("RTC C00,2023/12/31 23:59:59\0"sv), "OK : RTC C00 : Set RTC OK");
    EXPECT_EQ(request("RTC C00,2022/06/30 12:00"sv), "RTC C00,2022/06/30 12:00");
    EXPECT_EQ(request("RTC C02\0"sv).substr(0, 30), "OK : RTC C02 : 2023/12/31 23:5");
}

// Set just before a boundary and read both clocks across it, each pair within one second:
// the RTC's calendar and the counter's arithmetic give the same, right, text.
TEST_P(CommandsOnTheLine, BothClocksAgreeAcrossMonthYearAndLeapDayBoundaries) {
    const sys_seconds starts[] = {
        sys_days{2023y / April / 30} + 23h + 59min + 57s,
        sys_days{2023y / December / 31} + 23h + 59min + 57s,
        sys_days{2000y / February / 28} + 23h + 59min + 57s,
        sys_days{2000y / February / 29} + 23h + 59min + 57s,
        sys_days{2001y / February / 28} + 23h + 59min + 57s,
    };
    for (const sys_seconds start : starts) {
        SCOPED_TRACE(Text(start));
        ASSERT_EQ(request("RTC C00," + Text(start) + '\0'), "OK : RTC C00 : Set RTC OK");
        const sim::Time set = reply_start();
        for (int k = 0; k < 6; k++) {
            const std::string want = Text(start + seconds(k));
            SCOPED_TRACE(want);
            const sim::Time base = set + k * sim::sec;
            EXPECT_EQ(request_handled_at("RTC C01\0"sv, base + 250 * sim::ms),
                      "OK : RTC C01 : " + want);
            EXPECT_EQ(request_handled_at("RTC C02\0"sv, base + 500 * sim::ms),
                      "OK : RTC C02 : " + want);
        }
    }
}

// Left alone for minutes, the counter keeps step with the RTC.
TEST_P(CommandsOnTheLine, BothClocksStillAgreeAfterMinutesOfRunning) {
    const sim::Time set = fw->board().now();
    const sys_seconds start = sys_days{2000y / January / 1};
    for (int k : {59, 61, 119, 180}) {
        const std::string want = Text(start + seconds(k));
        SCOPED_TRACE(want);
        EXPECT_EQ(request_handled_at("RTC C01\0"sv, set + k * sim::sec + 300 * sim::ms),
                  "OK : RTC C01 : " + want);
        EXPECT_EQ(request_handled_at("RTC C02\0"sv, set + k * sim::sec + 600 * sim::ms),
                  "OK : RTC C02 : " + want);
    }
}

// Requests that complete while a long reply is still going out are taken together, as one
// message, once the reply is done: halves of a command make the command, and two commands
// make one reply.
TEST_P(CommandsOnTheLine, TwoRequestsDuringALongReplyAreAnsweredAsOne) {
    struct Pair {
        std::string first, second;
    };
    const Pair pairs[] = {
        {"RTC C0", std::string("1\0", 2)},
        {std::string("RTC C01\0", 8), std::string("RTC C02\0", 8)},
    };
    std::string longer;
    for (int i = 0; i < 2000; i++) longer += static_cast<char>('A' + i % 26);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.first);
        peer.clear();
        peer.send(longer);
        ASSERT_TRUE(fw->run_until_true([&] { return !peer.received().empty(); }, 1 * sim::sec));
        // The reply takes about 174 ms; both requests and their silences end inside it.
        peer.send(p.first, 10 * sim::ms);
        peer.send(p.second, kSilence + 10 * sim::ms);
        std::size_t seen = 0;
        do {
            seen = peer.received().size();
            fw->run_for(100 * sim::ms);
        } while (peer.received().size() != seen);
        const std::string all = peer.text();
        ASSERT_GE(all.size(), longer.size());
        EXPECT_EQ(all.substr(0, longer.size()), longer);
        const std::string reply = all.substr(longer.size());
        EXPECT_EQ(reply.size(), 34u);
        EXPECT_EQ(reply.substr(0, 32), "OK : RTC C01 : 2000/01/01 00:00:");
    }
}

INSTANTIATE_TEST_SUITE_P(BothCpus, CommandsOnTheLine, dual::kBothCpus, dual::cpu_name);

}  // namespace
