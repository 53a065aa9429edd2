// The RTC command set on a started-up board, called directly: recognition from the message
// alone (never from what older messages left in the buffer), the replies byte for byte, and
// the two clocks, RTC and second counter, read against std::chrono's calendar.
#include <gtest/gtest.h>

#include "date_text.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "Access_UART_RTC.h"
#include "H_F4_RTC.h"
#include "board.hpp"
#include "main.h"
#include "native_cpu.hpp"

namespace {

using namespace std::string_view_literals;
using namespace std::chrono;

constexpr std::size_t kBuffer = 2048;
constexpr uint8_t kUnwritten = 0xEE;

// The board after the firmware's start-up, with a message buffer that keeps older
// messages' bytes past the new one, as the communication job's does.
struct Commands : ::testing::Test {
    sim::Board board;
    sim::NativeCpu cpu{board};
    std::array<uint8_t, kBuffer> message{};
    std::array<uint8_t, kBuffer> reply{};

    void SetUp() override {
        (void)HAL_Init();
        SystemClock_Config();
        MX_RTC_Init();
        board.clear_warnings();
    }
    void TearDown() override { EXPECT_TRUE(board.warnings().empty()) << board.warnings_text(); }

    // The reply as sent: its returned length of bytes.
    std::string send(std::string_view m) {
        std::copy(m.begin(), m.end(), message.begin());
        reply.fill(kUnwritten);
        const uint16_t n =
            Execute_Command_UART(static_cast<uint16_t>(m.size()), message.data(), reply.data());
        EXPECT_LE(n, kBuffer);
        return std::string(reply.begin(), reply.begin() + n);
    }
};

std::string TextOfTime(sys_seconds t) {
    return test::date_text(t);
}

const std::string kStartText = "2000/01/01 00:00:00";

TEST_F(Commands, ReadsRightAfterStartUpGiveTheStartTime) {
    EXPECT_EQ(send("RTC C01\0"sv), "OK : RTC C01 : " + kStartText);
    EXPECT_EQ(reply[34], 0);
    EXPECT_EQ(reply[35], kUnwritten);
    EXPECT_EQ(send("RTC C02\0"sv), "OK : RTC C02 : " + kStartText);
    EXPECT_EQ(reply[34], 0);
    EXPECT_EQ(reply[35], kUnwritten);
}

enum class Kind { Echo, ReadRtc, ReadCount, SetOk, SetNg };

struct CommandCase {
    const char* what;
    std::string_view earlier;  // sent first, to leave its bytes in the buffer
    std::string_view message;
    Kind kind;
};

const CommandCase kRecognition[] = {
    {"read RTC with its 0", "", "RTC C01\0"sv, Kind::ReadRtc},
    {"read RTC, 7 bytes", "", "RTC C01"sv, Kind::ReadRtc},
    {"read RTC, 7 bytes after a byte 7 left by a longer message", "RTC C01XYZ"sv, "RTC C01"sv,
     Kind::ReadRtc},
    {"one R after a read", "RTC C01\0"sv, "R"sv, Kind::Echo},
    {"six bytes after a read", "RTC C01\0"sv, "RTC C0"sv, Kind::Echo},
    {"read RTC and CR LF", "", "RTC C01\r\n"sv, Kind::Echo},
    {"lower case", "", "rtc c01\0"sv, Kind::Echo},
    {"two spaces", "", "RTC  C01\0"sv, Kind::Echo},
    {"read count with its 0", "", "RTC C02\0"sv, Kind::ReadCount},
    {"read count, 7 bytes", "", "RTC C02"sv, Kind::ReadCount},
    {"read count, trailing bytes after the 0", "", "RTC C02\0trailing"sv, Kind::ReadCount},
    {"read count, a further digit", "", "RTC C021\0"sv, Kind::Echo},
    {"unknown command number", "", "RTC C03\0"sv, Kind::Echo},
    {"set with its 0", "", "RTC C00,2023/12/31 23:59:59\0"sv, Kind::SetOk},
    {"set, 27 bytes", "", "RTC C00,2023/12/31 23:59:59"sv, Kind::SetOk},
    {"set, 27 bytes after a byte 27 left by a longer message", "RTC C00,2023/12/31 23:59:59XYZ"sv,
     "RTC C00,2023/12/31 23:59:59"sv, Kind::SetOk},
    {"set, trailing bytes after the 0", "", "RTC C00,2023/12/31 23:59:59\0xyz"sv, Kind::SetOk},
    {"set and CR LF", "", "RTC C00,2023/12/31 23:59:59\r\n"sv, Kind::Echo},
    {"set, text cut short, the rest left by an earlier set", "RTC C00,2023/12/31 23:59:59\0"sv,
     "RTC C00,2023/12/31 23:5"sv, Kind::Echo},
    {"set, the prefix alone", "", "RTC C00,"sv, Kind::Echo},
    {"set, month 13", "", "RTC C00,2023/13/31 23:59:59\0"sv, Kind::SetNg},
    {"set without its comma", "", "RTC C00 2023/12/31 23:59:59\0"sv, Kind::Echo},
    {"empty-looking: one 0 byte", "RTC C01\0"sv, "\0"sv, Kind::Echo},
};

TEST_F(Commands, RecognisedFromTheMessageAloneAndOtherwiseEchoed) {
    for (const CommandCase& c : kRecognition) {
        SCOPED_TRACE(c.what);
        message.fill(0);
        if (!c.earlier.empty()) (void)send(c.earlier);
        const std::string r = send(c.message);
        switch (c.kind) {
            case Kind::Echo:
                EXPECT_EQ(r, std::string(c.message));
                break;
            case Kind::ReadRtc:
                EXPECT_EQ(r.size(), 34u);
                EXPECT_EQ(r.substr(0, 17), "OK : RTC C01 : 20");
                break;
            case Kind::ReadCount:
                EXPECT_EQ(r.size(), 34u);
                EXPECT_EQ(r.substr(0, 15), "OK : RTC C02 : ");
                break;
            case Kind::SetOk:
                EXPECT_EQ(r, "OK : RTC C00 : Set RTC OK");
                break;
            case Kind::SetNg:
                EXPECT_EQ(r, "NG : RTC C00 : Parameter Error");
                break;
        }
    }
}

TEST_F(Commands, EchoCopiesEveryByteAndLeavesTheRestOfTheReply) {
    std::string m;
    for (int i = 0; i < 300; i++) m += static_cast<char>(i);  // 0 and 0xFF among them
    EXPECT_EQ(send(m), m);
    EXPECT_EQ(reply[m.size()], kUnwritten);

    const std::string full(kBuffer, 'A');
    EXPECT_EQ(send(full), full);
}

TEST_F(Commands, SetTimeRepliesWithoutTerminatorAndBothReadsFollowSecondBySecond) {
    EXPECT_EQ(send("RTC C00,2023/12/31 23:59:59\0"sv), "OK : RTC C00 : Set RTC OK");
    EXPECT_EQ(reply[25], kUnwritten);
    EXPECT_EQ(GLB_uint32_vCountRTC, 757382399u);

    const char* expected[] = {"2023/12/31 23:59:59", "2024/01/01 00:00:00", "2024/01/01 00:00:01",
                              "2024/01/01 00:00:02"};
    cpu.run_for(500 * sim::ms);  // read mid-second
    for (const char* text : expected) {
        SCOPED_TRACE(text);
        EXPECT_EQ(send("RTC C01\0"sv), std::string("OK : RTC C01 : ") + text);
        EXPECT_EQ(send("RTC C02\0"sv), std::string("OK : RTC C02 : ") + text);
        cpu.run_for(1 * sim::sec);
    }
}

TEST_F(Commands, RefusedSetTimeChangesNeitherClock) {
    cpu.run_for(3500 * sim::ms);
    const auto calendar = board.rtc.calendar();
    const uint32_t count = GLB_uint32_vCountRTC;
    ASSERT_EQ(count, 3u);
    for (std::string_view text :
         {"2023/13/31 23:59:59"sv, "2023/00/31 23:59:59"sv, "2023/12/00 23:59:59"sv,
          "2023/12/32 23:59:59"sv, "2023/12/31 24:59:59"sv, "2023/12/31 23:60:59"sv,
          "2023/12/31 23:59:60"sv}) {
        SCOPED_TRACE(text);
        const std::string r = send("RTC C00," + std::string(text) + '\0');
        EXPECT_EQ(r, "NG : RTC C00 : Parameter Error");
        EXPECT_EQ(reply[30], kUnwritten);
        EXPECT_EQ(GLB_uint32_vCountRTC, count);
        EXPECT_EQ(board.rtc.calendar(), calendar);
    }
    EXPECT_EQ(send("RTC C01\0"sv), "OK : RTC C01 : 2000/01/01 00:00:03");
    EXPECT_EQ(send("RTC C02\0"sv), "OK : RTC C02 : 2000/01/01 00:00:03");
}

// Texts whose 14 digit places are not all '0'-'9' are refused, though every one of them
// reads as 2024/02/29 12:00:00 (or another date in range) by the low 4 bits of each byte;
// the separators are not read at all.
TEST_F(Commands, SetTimeTakesOnlyDigitsInTheDigitPlaces) {
    struct Row {
        const char* what;
        std::string text;
        bool accepted;
    };
    const auto with = [](std::size_t at, char c) {
        std::string t = "2024/02/29 12:00:00";
        t[at] = c;
        return t;
    };
    const auto separated = [](const char(&seps)[6]) {
        std::string t = "2024/02/29 12:00:00";
        for (std::size_t i = 0, at = 4; i < 5; i++, at += 3) t[at] = seps[i];
        return t;
    };
    const Row rows[] = {
        {"letters for the year", "bpbd/02/29 12:00:00", false},
        {"a letter among the minutes", "2024/02/29 12:0p:00", false},
        {"a hex digit in the month", "2024/0B/29 12:00:00", false},
        {"a space in the hours", "2024/02/29 1 :00:00", false},
        {"0xB2 for a 2 of the year", with(2, '\xB2'), false},
        {"0x80 for a 0", with(17, '\x80'), false},
        {"0xF9 for a 9", with(9, '\xF9'), false},
        {"a 0 byte for the seconds' 0", with(18, '\0'), false},
        {"a 0 byte for the year's thousands", with(0, '\0'), false},
        {"':' for a 10 (low bits 0xA)", with(12, ':'), false},
        {"'@' (0x40) for a 0", with(15, '@'), false},
        {"other separators", "2024-02-29T12.00.00", true},
        {"any bytes as separators", separated("\xFF\0\x80\0\xB3"), true},
        {"the last second the RTC holds", "2099/12/31 23:59:59", true},
        {"a century the RTC does not hold", "2100/01/01 00:00:00", false},
        {"the last year the counter could count", "2134/12/31 23:59:59", false},
    };
    const sys_seconds marker = sys_days{2011y / November / 11} + 11h + 11min + 11s;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.text.size(), 19u);
        ASSERT_EQ(send("RTC C00," + TextOfTime(marker) + '\0'), "OK : RTC C00 : Set RTC OK");
        const auto calendar = board.rtc.calendar();
        const uint32_t count = GLB_uint32_vCountRTC;
        const uint64_t writes = board.bus.writes();

        const std::string r = send("RTC C00," + row.text + '\0');
        if (row.accepted) {
            EXPECT_EQ(r, "OK : RTC C00 : Set RTC OK");
            std::string date = row.text;
            date[4] = date[7] = '/';
            date[10] = ' ';
            date[13] = date[16] = ':';
            EXPECT_EQ(send("RTC C02\0"sv), "OK : RTC C02 : " + date);
            EXPECT_EQ(send("RTC C01\0"sv), "OK : RTC C01 : " + date);
            continue;
        }
        EXPECT_EQ(r, "NG : RTC C00 : Parameter Error");
        EXPECT_EQ(GLB_uint32_vCountRTC, count);
        EXPECT_EQ(board.rtc.calendar(), calendar);
        EXPECT_EQ(board.bus.writes(), writes) << "a refused text wrote a register";
        EXPECT_EQ(send("RTC C02\0"sv), "OK : RTC C02 : " + TextOfTime(marker));
    }
}

// Set just before a boundary and read across it at several phases of the second: the RTC's
// own calendar and the counter's arithmetic must give the same, right, text every time.
TEST_F(Commands, BothClocksAgreeAcrossMonthYearAndLeapDayBoundaries) {
    const sys_seconds starts[] = {
        sys_days{2023y / January / 31} + 23h + 59min + 58s,
        sys_days{2023y / April / 30} + 23h + 59min + 58s,
        sys_days{2023y / December / 31} + 23h + 59min + 58s,
        sys_days{2000y / February / 28} + 23h + 59min + 58s,
        sys_days{2000y / February / 29} + 23h + 59min + 58s,
        sys_days{2001y / February / 28} + 23h + 59min + 58s,
        sys_days{2024y / February / 28} + 23h + 59min + 58s,
        sys_days{2099y / February / 28} + 23h + 59min + 58s,
    };
    for (const sys_seconds start : starts) {
        SCOPED_TRACE(TextOfTime(start));
        ASSERT_EQ(send("RTC C00," + TextOfTime(start) + '\0'), "OK : RTC C00 : Set RTC OK");
        const sim::Time set_at = board.now();
        for (int step = 0; step < 14; step++) {
            const sim::Time since = board.now() - set_at;
            const std::string rtc = send("RTC C01\0"sv);
            const std::string count = send("RTC C02\0"sv);
            const std::string want = TextOfTime(start + seconds(since / sim::sec));
            SCOPED_TRACE(testing::Message() << "read " << since / sim::ms << " ms after the set");
            EXPECT_EQ(rtc.substr(15), want);
            EXPECT_EQ(count.substr(15), want);
            cpu.run_for(270 * sim::ms);  // a step that walks across the phases of a second
        }
    }
}

}  // namespace
