// The RTC as the whole firmware leaves it, on both CPUs: write-protected after start-up and
// after every set, and both clocks through the RTC's last second of 2099.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript.hpp"

using namespace dual;
using sim::ms;
using sim::sec;

namespace {

using namespace std::string_literals;

class RtcClocks : public ::testing::TestWithParam<Cpu> {
  protected:
    void TearDown() override {
        if (!s) return;
        EXPECT_FALSE(s->target().halted()) << s->target().trap_text();
        EXPECT_TRUE(s->board().warnings().empty()) << s->board().warnings_text();
    }
    std::unique_ptr<Session> s;
};

// The key layer (0xCA, 0x53) is closed again whenever the firmware is done with the RTC:
// after start-up (calendar and wake-up timer set up) and after each set, taken or refused.
TEST_P(RtcClocks, WriteProtectedAfterStartUpAndAfterEverySet) {
    s = std::make_unique<Session>(GetParam());
    ASSERT_TRUE(s->wait_listening());
    EXPECT_TRUE(s->board().rtc.write_protected()) << "after start-up";
    const std::string sets[] = {"RTC C00,2024/02/29 12:00:00\0"s, "RTC C00,2024/02/30 12:00:00\0"s,
                                "RTC C00,2099/12/31 23:59:59\0"s};
    Time at = 1000 * ms;
    for (const std::string& set : sets) {
        s->send_at(set, at);
        at += 500 * ms;
        s->run_until(at);
        EXPECT_TRUE(s->board().rtc.write_protected()) << set;
    }
    EXPECT_EQ(s->transcript().replies(), (std::vector<std::string>{"OK : RTC C00 : Set RTC OK",
                                                                   "NG : RTC C00 : Parameter Error",
                                                                   "OK : RTC C00 : Set RTC OK"}));
}

// Set to 2099/12/31 23:59:58, both clocks are read each second: after 23:59:59 both read
// 2000/01/01 00:00:00, the RTC because its two year digits roll over, the counter because
// it rolls over with it.
TEST_P(RtcClocks, BothClocksRollOverTogetherAfter2099) {
    s = std::make_unique<Session>(GetParam());
    ASSERT_TRUE(s->wait_listening());
    s->send_at("RTC C00,2099/12/31 23:59:58\0"s, 1000 * ms);
    // The set is handled about 1.05 s from reset; each read half a second into a second.
    for (int k = 0; k < 4; ++k) {
        s->send_at("RTC C01\0"s, 1500 * ms + k * sec);
        s->send_at("RTC C02\0"s, 1750 * ms + k * sec);
    }
    s->run_until(6 * sec);
    const char* const when[] = {"2099/12/31 23:59:58", "2099/12/31 23:59:59", "2000/01/01 00:00:00",
                                "2000/01/01 00:00:01"};
    std::vector<std::string> want{"OK : RTC C00 : Set RTC OK"};
    for (const char* w : when) {
        want.push_back("OK : RTC C01 : "s + w);
        want.push_back("OK : RTC C02 : "s + w);
    }
    const Transcript t = s->transcript();
    EXPECT_EQ(t.replies(), want) << listing(t);
}

INSTANTIATE_TEST_SUITE_P(BothCpus, RtcClocks, ::testing::Values(Cpu::native, Cpu::emulated),
                         cpu_name);

}  // namespace
