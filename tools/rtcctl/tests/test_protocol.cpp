// Requests, replies and dates as bytes, without a port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "json_line.hpp"
#include "open_error.hpp"
#include "protocol.hpp"
#include "serial_port.hpp"

using namespace rtcctl;
using namespace std::chrono;

namespace {

// Copies by the view's length, so a 0 byte in the middle or at the end survives if the caller
// passes a std::string. A bare literal would be measured up to its first 0, which is why the
// callers append '\0' to a std::string.
Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The requests as sent, handed to parse_read_reply along with the reply: a board that merely
// echoes can be recognised by comparing the two.
const Bytes kC01 = request(kGetRtc);
const Bytes kC02 = request(kGetCounter);

}  // namespace

TEST(Request, IsTheTextAndOneZeroByte) {
    EXPECT_EQ(kC01, (Bytes{'R', 'T', 'C', ' ', 'C', '0', '1', 0}));
    // The single-digit fields show the zero padding: 7, 5 and 9 must come out as 07:05:09. The
    // size is 8 bytes for "RTC C00,", 19 for the date and 1 for the terminator, 28 in all.
    const Bytes set = set_request(DateTime{2024, 2, 29, 7, 5, 9});
    EXPECT_EQ(set, b(std::string("RTC C00,2024/02/29 07:05:09") + '\0'));
    EXPECT_EQ(set.size(), 28u);  // the board looks for the 0 at byte 27
}

// One row of the table. The value is compared when the status is kOk, and a null problem skips the
// text check, so a row for a good reply leaves problem as {}.
struct ReadCase {
    const char* name;
    Read which;
    std::string reply;
    Reply::Status status;
    DateTime value;
    const char* problem;  // a piece of the explanation, for kBad
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it a failing row would be printed as a dump of its raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadReplies : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadReplies, AreJudgedFromTheirBytes) {
    const ReadCase& c = GetParam();
    // The request is chosen to match the kind of read, as the client would have sent it. A
    // mismatched pair would keep the echo row from being seen as an echo.
    const Reply r = parse_read_reply(c.which, b(c.reply), c.which == Read::kRtc ? kC01 : kC02);
    EXPECT_EQ(r.status, c.status) << r.problem;
    if (c.status == Reply::Status::kOk) {
        EXPECT_EQ(r.value, c.value);
    }
    if (c.problem) {
        // A piece of the text is enough, so the wording around it can change without touching the
        // table. The whole explanation is printed on failure.
        EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
    }
}

// Both are 34 bytes long: 15 for the head "OK : RTC C01 : " and 19 for the date. The rows below
// cut, extend or swap them, so a change of length here also changes the numbers those rows expect.
const std::string kRtcGood = "OK : RTC C01 : 2024/02/29 23:59:58";
const std::string kCountGood = "OK : RTC C02 : 2136/02/07 06:28:15";

// The rows pin which complaint wins. Five bytes of noise are reported for their beginning and not
// as cut short, and an 8-byte echo is named as an echo although it lacks the OK head too. A letter
// or a wrong separator is "no date", while month 13 or second 60 has the right layout and is
// "impossible". The row names become test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadReplies,
    ::testing::Values(
        ReadCase{"rtc", Read::kRtc, kRtcGood, Reply::Status::kOk, {2024, 2, 29, 23, 59, 58}, {}},
        ReadCase{"counter_at_its_end",
                 Read::kCounter,
                 kCountGood,
                 Reply::Status::kOk,
                 {2136, 2, 7, 6, 28, 15},
                 {}},
        ReadCase{"rtc_start_up",
                 Read::kRtc,
                 "OK : RTC C01 : 2000/01/01 00:00:00",
                 Reply::Status::kOk,
                 {2000, 1, 1, 0, 0, 0},
                 {}},
        ReadCase{"truncated",
                 Read::kRtc,
                 kRtcGood.substr(0, 20),
                 Reply::Status::kBad,
                 {},
                 "cut short: 20 of 34"},
        ReadCase{"one_byte_short",
                 Read::kCounter,
                 kCountGood.substr(0, 33),
                 Reply::Status::kBad,
                 {},
                 "cut short: 33 of 34"},
        ReadCase{
            "trailing_byte", Read::kRtc, kRtcGood + "\r", Reply::Status::kBad, {}, "35 bytes long"},
        ReadCase{"other_command",
                 Read::kRtc,
                 kCountGood,
                 Reply::Status::kBad,
                 {},
                 "does not begin with"},
        ReadCase{
            "noise", Read::kCounter, "\xff\xfe OK", Reply::Status::kBad, {}, "does not begin with"},
        ReadCase{"letter_in_date",
                 Read::kRtc,
                 "OK : RTC C01 : 2024/0x/29 23:59:58",
                 Reply::Status::kBad,
                 {},
                 "no date"},
        ReadCase{"wrong_separator",
                 Read::kCounter,
                 "OK : RTC C02 : 2024-02-29 23:59:58",
                 Reply::Status::kBad,
                 {},
                 "no date"},
        ReadCase{"month_13",
                 Read::kRtc,
                 "OK : RTC C01 : 2024/13/29 23:59:58",
                 Reply::Status::kBad,
                 {},
                 "impossible"},
        ReadCase{"second_60",
                 Read::kCounter,
                 "OK : RTC C02 : 2024/12/29 23:59:60",
                 Reply::Status::kBad,
                 {},
                 "impossible"},
        // A clock counting real days never shows one that does not exist.
        ReadCase{"rtc_february_30",
                 Read::kRtc,
                 "OK : RTC C01 : 2024/02/30 12:00:00",
                 Reply::Status::kBad,
                 {},
                 "2024/02 has no day 30"},
        ReadCase{"counter_april_31",
                 Read::kCounter,
                 "OK : RTC C02 : 2024/04/31 00:00:00",
                 Reply::Status::kBad,
                 {},
                 "2024/04 has no day 31"},
        ReadCase{"counter_leap_day_2000",
                 Read::kCounter,
                 "OK : RTC C02 : 2000/02/29 00:00:00",
                 Reply::Status::kOk,
                 {2000, 2, 29, 0, 0, 0},
                 {}},
        ReadCase{"echo_firmware",
                 Read::kRtc,
                 std::string("RTC C01") + '\0',
                 Reply::Status::kBad,
                 {},
                 "echoed"},
        ReadCase{"empty", Read::kRtc, "", Reply::Status::kBad, {}, "empty"}),
    [](const auto& info) { return info.param.name; });

// This plain suite may share its name with the fixture above because the parameterised one runs as
// Table/ReadReplies. The pair of 33 and 34 bytes fixes the exact point where the client may stop
// waiting.
TEST(ReadReplies, AreCompleteAtTheirKnownLength) {
    EXPECT_FALSE(read_reply_complete(b(kRtcGood.substr(0, 33))));
    EXPECT_TRUE(read_reply_complete(b(kRtcGood)));
}

// Here complete is kept apart from status, because a reply can be long enough to stop reading and
// still be bad, as ok_plus_noise is.
struct SetCase {
    const char* name;
    std::string reply;
    Reply::Status status;
    bool complete;
    const char* problem;
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

class SetReplies : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetReplies, AreJudgedFromTheirBytes) {
    const SetCase& c = GetParam();
    const Bytes sent = set_request(DateTime{2024, 1, 2, 3, 4, 5});
    // The echo must equal the request built in this test, which the table cannot hold, so that row
    // is picked by its name. The std::string makes == compare characters; two const char* would
    // compare addresses.
    const Bytes reply = c.name == std::string("echo") ? sent : b(c.reply);
    const Reply r = parse_set_reply(reply, sent);
    EXPECT_EQ(r.status, c.status) << r.problem;
    EXPECT_EQ(set_reply_complete(reply), c.complete);
    if (c.problem) {
        EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
    }
}

// The acceptance has 25 bytes and the refusal 30. Length alone does not complete a reply at 25:
// lower_case has 25 bytes and is still incomplete. With 5 zero bytes added the acceptance reaches
// 25 + 5 = 30, the longest known reply, so reading ends there and the content is then judged as
// neither text.
INSTANTIATE_TEST_SUITE_P(
    Table, SetReplies,
    ::testing::Values(
        SetCase{"ok", std::string(kSetOk), Reply::Status::kOk, true, {}},
        SetCase{"refused", std::string(kSetRefused), Reply::Status::kRefused, true, {}},
        // 25 bytes of the refusal are not the acceptance: wait for the rest.
        SetCase{"refusal_at_25", std::string(kSetRefused.substr(0, 25)), Reply::Status::kBad, false,
                "cut short: 25 of 30"},
        SetCase{"ok_truncated", std::string(kSetOk.substr(0, 12)), Reply::Status::kBad, false,
                "cut short: 12 of 25"},
        SetCase{"ok_plus_noise", std::string(kSetOk) + std::string(5, '\0'), Reply::Status::kBad,
                true, "neither"},
        SetCase{"lower_case", "ok : rtc c00 : set rtc ok", Reply::Status::kBad, false, "neither"},
        SetCase{"echo", "", Reply::Status::kBad, false, "echoed"}),
    [](const auto& info) { return info.param.name; });

// The text must have the right layout even when accepted is false, for the test stops if it cannot
// be parsed.
struct DateCase {
    const char* text;
    bool accepted;
};

void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.text;
}

class Dates : public ::testing::TestWithParam<DateCase> {};

TEST_P(Dates, AreCheckedAgainstWhatTheBoardTakes) {
    const auto t = parse_date_text(GetParam().text);
    // Parsing checks the layout alone: "2024/13/01 12:00:00" has to get through here so that
    // date_problem is what turns it down.
    ASSERT_TRUE(t.has_value());
    const auto problem = date_problem(*t);
    EXPECT_EQ(!problem.has_value(), GetParam().accepted) << problem.value_or("");
}

// The accepted years end at 2099, although the counter itself runs on into 2136. Leap days follow
// the Gregorian rule: 2000 has one as a multiple of 400, 2023 has none. No name generator is given
// since the texts hold slashes and blanks; GoogleTest numbers the rows instead.
INSTANTIATE_TEST_SUITE_P(
    Table, Dates,
    ::testing::Values(
        DateCase{"2000/01/01 00:00:00", true}, DateCase{"2099/12/31 23:59:59", true},
        DateCase{"1999/12/31 23:59:59", false}, DateCase{"2100/01/01 00:00:00", false},
        DateCase{"2134/12/31 23:59:59", false}, DateCase{"2135/01/01 00:00:00", false},
        DateCase{"2024/02/29 12:00:00", true}, DateCase{"2000/02/29 12:00:00", true},
        DateCase{"2023/02/29 12:00:00", false}, DateCase{"2100/02/29 12:00:00", false},
        DateCase{"2024/04/31 12:00:00", false}, DateCase{"2024/12/31 12:00:00", true},
        DateCase{"2024/13/01 12:00:00", false}, DateCase{"2024/00/10 12:00:00", false},
        DateCase{"2024/01/00 12:00:00", false}, DateCase{"2024/01/01 24:00:00", false},
        DateCase{"2024/01/01 23:60:00", false}, DateCase{"2024/01/01 23:59:60", false}));

TEST(DateText, NeedsTheExactLayout) {
    // These fail on layout, not on value: seconds missing, wrong separators, a letter O in the
    // year, a blank too many. " 2024/1/01 12:00:00" still has the right 19 characters, so checking
    // the length alone would let it pass.
    for (const char* bad :
         {"2024/01/01 12:00", "2024-01-01 12:00:00", "2024/01/01T12:00:00", "2024/01/01 12.00.00",
          "2O24/01/01 12:00:00", "2024/01/01 12:00:00 ", " 2024/1/01 12:00:00", ""}) {
        EXPECT_FALSE(parse_date_text(bad).has_value()) << bad;
    }
    const auto t = parse_date_text("2031/11/05 09:08:07");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(format_date_text(*t), "2031/11/05 09:08:07");
}

TEST(DateText, CountsFromTheBoardsEpoch) {
    // Second counts the board documents for the ends of its range.
    const auto epoch = to_sys(DateTime{});
    // From 2000/01/01 there are 135 years with 33 leap days, as 2100 has none: 135 * 365 + 33 =
    // 49308 days, times 86400 is 4260211200, and the last second is one less.
    EXPECT_EQ((to_sys(DateTime{2134, 12, 31, 23, 59, 59}) - epoch).count(), 4260211199);
    // This is 2^32 - 1, the largest value of an unsigned 32-bit count. A signed 32-bit type
    // anywhere in the conversion would overflow on it.
    EXPECT_EQ((to_sys(DateTime{2136, 2, 7, 6, 28, 15}) - epoch).count(), 4294967295);
    EXPECT_EQ(from_sys(epoch + seconds{4294967295}), (DateTime{2136, 2, 7, 6, 28, 15}));
    // After 2100/02/28 comes 03/01: 2100 is no leap year.
    EXPECT_EQ(from_sys(to_sys(DateTime{2100, 2, 28, 23, 59, 59}) + seconds{1}),
              (DateTime{2100, 3, 1, 0, 0, 0}));
}

TEST(Escapes, RoundTripEveryByte) {
    Bytes all;
    // The index is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(unescape(escape(all)), all);
    EXPECT_EQ(escape(b(std::string("RTC C01") + '\0')), "RTC C01\\0");
    // A backslash needs a known letter after it, and \x needs two hex digits. A malformed escape
    // gives no value at all, not the part read so far.
    for (const char* bad : {"\\", "abc\\", "\\x4", "\\xg0", "\\q"}) {
        EXPECT_FALSE(unescape(bad).has_value()) << bad;
    }
}

// A reply goes into --json as bytes: whatever the board sent, the line is valid JSON in
// ASCII, and each byte comes back as the character of its own number.
TEST(JsonLines, CarryAnyReplyBytesAsValidAsciiJson) {
    // The bytes are a std::string so that a row can hold a 0 byte; that row passes its length, 3,
    // since the literal would otherwise end at once.
    const struct {
        std::string bytes;
        const char* line;
    } cases[] = {
        {"OK : RTC C01 : 24/02/29 12:00:00", R"({"reply":"OK : RTC C01 : 24/02/29 12:00:00"})"},
        {"a\"b\\c/d", R"({"reply":"a\"b\\c/d"})"},
        {std::string("\0\x01\x1f", 3), R"({"reply":"\u0000\u0001\u001f"})"},
        {"\b\t\n\f\r", R"({"reply":"\b\t\n\f\r"})"},
        {"\x7f\x80\xff", R"({"reply":"\u007f\u0080\u00ff"})"},
        // Bytes that would be UTF-8 stay bytes: a reply is not decoded as text.
        {"\xc3\xa9", R"({"reply":"\u00c3\u00a9"})"},
        {"\xc3", R"({"reply":"\u00c3"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_line({{"reply", byte_string(c.bytes)}}), std::string(c.line) + "\n")
            << escape(b(c.bytes));
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    const std::string line = json_line({{"reply", byte_string(all)}, {"length", all.size()}});
    // The newline found first is also the last character, so a reply containing 0x0A cannot split
    // the output into two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Where char is signed, bytes from 0x80 up are negative and fail this comparison too, so it
    // checks for ASCII as well as for control characters.
    EXPECT_TRUE(std::ranges::all_of(line, [](char c) { return c >= 0x20 || c == '\n'; }));
    // Read back by a JSON parser: the characters' numbers are the bytes, in order.
    const auto read = JsonLine::parse(line);
    // The fields must keep the order in which they were given: sorted by name, "length" would come
    // first.
    EXPECT_EQ(read.begin().key(), "reply");
    // The parser hands the text back as UTF-8, in which the characters from 0x80 to 0xFF take two
    // bytes. This turns it back into character numbers. For example C3 A9 gives (3 << 6) | 0x29 =
    // 0xE9.
    const std::u32string chars = [](const std::string& utf8) {
        std::u32string out;
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            const auto c = static_cast<unsigned char>(utf8[i]);
            if (c < 0x80) {
                out += c;
            } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
                out += static_cast<char32_t>(((c & 0x1F) << 6) |
                                             (static_cast<unsigned char>(utf8[++i]) & 0x3F));
            } else {
                out += U'?';  // no character a byte can give
            }
        }
        return out;
    }(read["reply"].get<std::string>());
    // Stops the test on a wrong count, because the loop below indexes 256 characters.
    ASSERT_EQ(chars.size(), 256u);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(chars[i], static_cast<char32_t>(i)) << i;
    EXPECT_EQ(read["length"], 256);
}

TEST(OpenErrors, TellWhatToDo) {
    const auto missing = describe_open_error("/dev/ttyACM0", ENOENT, "");
    EXPECT_EQ(missing.code, Exit::kPortMissing);
    EXPECT_NE(missing.message.find("/dev/ttyACM0"), std::string::npos);
    EXPECT_NE(missing.message.find("--port"), std::string::npos);

    // The third argument is the group owning the device, and the advice names that group.
    const auto denied = describe_open_error("/dev/ttyACM0", EACCES, "dialout");
    EXPECT_EQ(denied.code, Exit::kPermission);
    EXPECT_NE(denied.message.find("group 'dialout'"), std::string::npos) << denied.message;
    const auto other_group = describe_open_error("/dev/ttyUSB0", EACCES, "uucp");
    EXPECT_NE(other_group.message.find("group 'uucp'"), std::string::npos);
    // EPERM gets the same advice as EACCES. For a port owned by root the message names dialout, so
    // the user is not told to join the root group.
    const auto root_owned = describe_open_error("/dev/ttyS0", EPERM, "root");
    EXPECT_NE(root_owned.message.find("group 'dialout'"), std::string::npos);

    EXPECT_EQ(describe_open_error("/dev/ttyACM0", EBUSY, "").code, Exit::kIo);
    EXPECT_EQ(describe_open_error("/dev/ttyACM0", EIO, "").code, Exit::kIo);
}

// Ten bits a byte makes 28 * 10 / 115200 s = 2430.6 us and 8 * 10 / 115200 s = 694.4 us; both are
// rounded down to whole microseconds.
TEST(Line, TimeIsTenBitsAByteAt115200) {
    EXPECT_EQ(line_time(28), microseconds{2430});
    EXPECT_EQ(line_time(8), microseconds{694});
    // The client leaves more than the board's 50 ms between requests.
    EXPECT_GT(kRequestGap, kBoardSilence);
}
