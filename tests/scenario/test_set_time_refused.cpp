// Set-time texts that are no date, sent on the line as a terminal or a script would send
// them: each is refused, the clocks keep running from where they were, and a date with other
// separators is still taken.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "H_F4_UART2.h"
#include "firmware_run.hpp"
#include "serial_peer.hpp"

namespace {

using namespace std::string_view_literals;

struct SetTimeOnTheLine : ::testing::Test {
    test::FirmwareRun run;
    sim::ScriptedPeer peer{run.board};

    void SetUp() override {
        ASSERT_TRUE(
            run.cpu.run_until_true([] { return GLB_int16_vUART2_InitDone == 1; }, 2 * sim::sec));
    }
    void TearDown() override {
        EXPECT_FALSE(run.cpu.halted());
        EXPECT_EQ(peer.errors(), 0u);
        EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
    }

    // One request; everything that comes back until the line has been quiet for 100 ms.
    std::string request(std::string_view m) {
        peer.clear();
        peer.send(std::string(m));
        run.cpu.run_until_true([&] { return !peer.received().empty(); }, 1 * sim::sec);
        std::size_t seen = 0;
        do {
            seen = peer.received().size();
            run.cpu.run_for(100 * sim::ms);
        } while (peer.received().size() != seen);
        return peer.text();
    }
    std::string set(const std::string& text) { return request("RTC C00," + text + '\0'); }
};

TEST_F(SetTimeOnTheLine, TextsThatAreNoDateAreRefusedAndTheClocksRunOn) {
    ASSERT_EQ(set("2024/02/29 23:59:50"), "OK : RTC C00 : Set RTC OK");
    const sim::Time set_at = peer.received().front().start;
    std::string zero_byte = "2024/02/29 12:00:00";
    zero_byte[15] = '\0';
    for (const std::string& text :
         {std::string("bpbd/02/29 12:00:00"), std::string("2024/02/29 12:0p:00"),
          std::string("2024/0B/29 12:00:00"), std::string("2024/02/29 1 :00:00"),
          std::string("2024/02/29 12:00:\xB0\xB0"), zero_byte,
          std::string("2100/02/28 12:00:00")}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(set(text), "NG : RTC C00 : Parameter Error");
    }
    // Read in the middle of a second, 1.5 s after the last refusal.
    const sim::Time since = run.board.now() - set_at;
    const int seconds = static_cast<int>(since / sim::sec) + 1;
    run.cpu.run_until(set_at + seconds * sim::sec + 500 * sim::ms - 50 * sim::ms);
    ASSERT_LT(seconds, 10) << "the refusals took longer than the test allows for";
    const std::string want = "2024/02/29 23:59:5" + std::to_string(seconds);
    EXPECT_EQ(request("RTC C01\0"sv), "OK : RTC C01 : " + want);
    EXPECT_EQ(request("RTC C02\0"sv), "OK : RTC C02 : " + want);

    ASSERT_EQ(set("2024-03-01T08.30.00"), "OK : RTC C00 : Set RTC OK");
    EXPECT_EQ(request("RTC C01\0"sv), "OK : RTC C01 : 2024/03/01 08:30:00");
    EXPECT_EQ(request("RTC C02\0"sv), "OK : RTC C02 : 2024/03/01 08:30:00");
}

}  // namespace
