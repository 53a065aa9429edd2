// The receive-path fuzzer's oracle on transcripts made by hand: each rule it holds the
// firmware to turns a transcript that breaks it into a finding, and the ones that keep the
// rules (a reply cut by a line error, requests joined while a reply goes out) pass.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "../fuzz/receive_oracle.hpp"

using namespace sim;

namespace {

constexpr Time kFrame = 10 * sec / 115200;
constexpr Time kReplyFrame = 86889 * ns;  // the firmware's 115089 baud

struct Transcript {
    std::vector<fuzz::Heard> heard;
    std::vector<fuzz::Sent> sent;

    // Bytes back to back from `t`; returns when the last one completes.
    Time request(const std::string& text, Time t) {
        for (char c : text) {
            t += kFrame;
            heard.push_back({t, static_cast<std::uint8_t>(c), false});
        }
        return t;
    }
    void error(Time t) { heard.push_back({t, '#', true}); }
    // A reply from `t`; returns when its last frame ends.
    Time reply(const std::string& text, Time t) {
        for (char c : text) {
            sent.push_back({t, static_cast<std::uint8_t>(c), true});
            t += kReplyFrame;
        }
        return t;
    }
    std::string check(fuzz::Clocks clocks = {}) {
        fuzz::ReceiveOracle oracle(clocks);
        return oracle.check(heard, sent, 500 * ms);
    }
};

struct OracleCase {
    const char* name;
    void (*make)(Transcript&);
    const char* finding;  // "" when the transcript keeps every rule
};

const OracleCase kCases[] = {
    {"answered_after_the_silence",
     [](Transcript& t) { t.reply("abc", t.request("abc", 1 * sec) + 49500 * us); }, ""},
    {"answered_before_49ms_of_silence",
     [](Transcript& t) { t.reply("abc", t.request("abc", 1 * sec) + 48900 * us); }, "of silence"},
    {"answered_a_millisecond_late",
     [](Transcript& t) { t.reply("abc", t.request("abc", 1 * sec) + 51 * ms); }, "came late"},
    {"echo_with_a_wrong_byte",
     [](Transcript& t) { t.reply("abd", t.request("abc", 1 * sec) + 49500 * us); }, "is not what"},
    {"echo_one_byte_short",
     [](Transcript& t) { t.reply("ab", t.request("abc", 1 * sec) + 49500 * us); }, "is not what"},
    {"never_answered", [](Transcript& t) { t.request("abc", 1 * sec); }, "never got a reply"},
    {"two_requests_answered_as_one",
     [](Transcript& t) {
         const Time end = t.request("ab", 1 * sec);
         t.reply("abcd", t.request("cd", end + 60 * ms) + 49500 * us);
     },
     "had no reply"},
    {"reply_to_nothing", [](Transcript& t) { t.reply("abc", 1 * sec); }, "no request"},
    {"broken_request_answered",
     [](Transcript& t) {
         const Time end = t.request("ab", 1 * sec);
         t.error(end + kFrame);
         t.reply("ab", end + 49500 * us);
     },
     "no request"},
    {"broken_bytes_kept_in_the_next_request",
     [](Transcript& t) {
         const Time end = t.request("ab", 1 * sec);
         t.error(end + kFrame);
         t.reply("abcd", t.request("cd", end + 10 * ms) + 49500 * us);
     },
     "is not what"},
    {"reply_cut_by_a_line_error",
     [](Transcript& t) {
         const Time start = t.request(std::string(10, 'x'), 1 * sec) + 49500 * us;
         t.reply("xxx", start);
         t.error(start + 3 * kReplyFrame);
     },
     ""},
    {"requests_joined_while_a_reply_goes_out",
     [](Transcript& t) {
         const Time start = t.request(std::string(2000, 'y'), 1 * sec) + 49500 * us;
         const Time done = t.reply(std::string(2000, 'y'), start);
         t.request("RTC C0", start + 10 * ms);
         t.request(std::string("1\0", 2), start + 70 * ms);
         t.reply("OK : RTC C01 : 2000/01/01 00:00:01", done + 20 * us);
     },
     ""},
    {"set_then_reads_follow_the_new_time",
     [](Transcript& t) {
         const Time set = t.request(std::string("RTC C00,2024/02/29 23:59:58\0", 28), 1 * sec);
         t.reply("OK : RTC C00 : Set RTC OK", set + 49800 * us);
         const Time read = t.request(std::string("RTC C02\0", 8), set + 3 * sec);
         t.reply("OK : RTC C02 : 2024/03/01 00:00:01", read + 49800 * us);
     },
     ""},
    {"set_then_a_read_two_seconds_off",
     [](Transcript& t) {
         const Time set = t.request(std::string("RTC C00,2024/02/29 23:59:58\0", 28), 1 * sec);
         t.reply("OK : RTC C00 : Set RTC OK", set + 49800 * us);
         const Time read = t.request(std::string("RTC C01\0", 8), set + 3 * sec);
         t.reply("OK : RTC C01 : 2024/03/01 00:00:03", read + 49800 * us);
     },
     "is not what"},
    {"both_clocks_roll_over_after_2099",
     [](Transcript& t) {
         const Time set = t.request(std::string("RTC C00,2099/12/31 23:59:58\0", 28), 1 * sec);
         t.reply("OK : RTC C00 : Set RTC OK", set + 49800 * us);
         const Time rtc = t.request(std::string("RTC C01\0", 8), set + 3 * sec);
         t.reply("OK : RTC C01 : 2000/01/01 00:00:01", rtc + 49800 * us);
         const Time counter = t.request(std::string("RTC C02\0", 8), set + 4 * sec);
         t.reply("OK : RTC C02 : 2000/01/01 00:00:02", counter + 49800 * us);
     },
     ""},
    {"counter_past_2099",
     [](Transcript& t) {
         const Time set = t.request(std::string("RTC C00,2099/12/31 23:59:58\0", 28), 1 * sec);
         t.reply("OK : RTC C00 : Set RTC OK", set + 49800 * us);
         const Time read = t.request(std::string("RTC C02\0", 8), set + 3 * sec);
         t.reply("OK : RTC C02 : 2100/01/01 00:00:01", read + 49800 * us);
     },
     "is not what"},
    {"set_of_a_year_the_rtc_cannot_hold_accepted",
     [](Transcript& t) {
         const Time set = t.request(std::string("RTC C00,2100/01/01 00:00:00\0", 28), 1 * sec);
         t.reply("OK : RTC C00 : Set RTC OK", set + 49800 * us);
     },
     "is not what"},
};

void PrintTo(const OracleCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiveOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(ReceiveOracle, FindsWhatBreaksARuleAndPassesTheRest) {
    Transcript t;
    GetParam().make(t);
    const std::string finding = t.check();
    if (*GetParam().finding == '\0') {
        EXPECT_EQ(finding, "");
    } else {
        EXPECT_NE(finding.find(GetParam().finding), std::string::npos) << finding;
    }
}

INSTANTIATE_TEST_SUITE_P(Transcripts, ReceiveOracle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
