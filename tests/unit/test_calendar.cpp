// Calendar arithmetic: the edge cases, a sweep of the whole range against std::chrono's
// Gregorian calendar, the text parser and the month-day digits.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "H_F4_RTC.h"

namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

constexpr sys_days kEpoch = sys_days{2000y / January / 1};
constexpr uint32_t kMaxCount = 0xFFFFFFFFu;

struct Fields {
    int year, month, day, hour, minute, second;
};

std::array<uint8_t, kDtFields> ToArray(const Fields& f) {
    std::array<uint8_t, kDtFields> a{};
    a[kDtYearThousands] = static_cast<uint8_t>(f.year / 1000);
    a[kDtYearHundreds] = static_cast<uint8_t>(f.year / 100 % 10);
    a[kDtYear2] = static_cast<uint8_t>(f.year % 100);
    a[kDtMonth] = static_cast<uint8_t>(f.month);
    a[kDtDay] = static_cast<uint8_t>(f.day);
    a[kDtWeekday] = 0xA5;  // must be ignored
    a[kDtHour] = static_cast<uint8_t>(f.hour);
    a[kDtMinute] = static_cast<uint8_t>(f.minute);
    a[kDtSecond] = static_cast<uint8_t>(f.second);
    return a;
}

using Text = std::array<uint8_t, 20>;

// Exactly 20 bytes, so a write past the terminator shows under ASan; pre-filled so a byte
// left unwritten shows too.
Text TextOf(uint32_t count) {
    Text buf;
    buf.fill(0xEE);
    ConvUlongSecToTimeString(count, buf.data());
    return buf;
}

std::string Str(const Text& t) {
    return std::string(t.begin(), t.end());
}

std::string Expected(std::string_view text19) {
    return std::string(text19) + '\0';
}

int Two(const uint8_t* p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Checks the layout and returns the fields read from it. Raw pointers: the sweep runs this
// 200000 times in an unoptimised sanitizer build.
::testing::AssertionResult Parse(const Text& text, Fields& f) {
    static constexpr char kLayout[] = "dddd/dd/dd dd:dd:dd";
    const uint8_t* s = text.data();
    if (s[19] != 0) return ::testing::AssertionFailure() << "no terminator in " << Str(text);
    for (int i = 0; i < 19; ++i) {
        const bool ok = kLayout[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kLayout[i];
        if (!ok) return ::testing::AssertionFailure() << "bad char at " << i << " in " << Str(text);
    }
    f = {Two(s) * 100 + Two(s + 2), Two(s + 5), Two(s + 8), Two(s + 11), Two(s + 14), Two(s + 17)};
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Calendar, EdgeCasesFieldsCountTextWeekday) {
    struct Case {
        Fields in;
        uint32_t count;
        std::string_view text;
        uint8_t weekday;
    };
    const Case cases[] = {
        {{2000, 1, 1, 0, 0, 0}, 0, "2000/01/01 00:00:00", 6},
        {{2000, 1, 1, 23, 59, 59}, 86399, "2000/01/01 23:59:59", 6},
        {{2000, 1, 2, 0, 0, 0}, 86400, "2000/01/02 00:00:00", 0},
        {{2000, 2, 28, 0, 0, 0}, 5011200, "2000/02/28 00:00:00", 1},
        {{2000, 2, 29, 0, 0, 0}, 5097600, "2000/02/29 00:00:00", 2},
        {{2000, 3, 1, 0, 0, 0}, 5184000, "2000/03/01 00:00:00", 3},
        {{2000, 12, 31, 23, 59, 59}, 31622399, "2000/12/31 23:59:59", 0},
        {{2001, 1, 1, 0, 0, 0}, 31622400, "2001/01/01 00:00:00", 1},
        {{2004, 2, 29, 12, 0, 0}, 131371200, "2004/02/29 12:00:00", 0},
        {{2099, 12, 31, 23, 59, 59}, 3155759999u, "2099/12/31 23:59:59", 4},
        {{2100, 2, 28, 0, 0, 0}, 3160771200u, "2100/02/28 00:00:00", 0},
        {{2100, 2, 29, 0, 0, 0}, 3160857600u, "2100/03/01 00:00:00", 1},  // no such day
        {{2100, 3, 1, 0, 0, 0}, 3160857600u, "2100/03/01 00:00:00", 1},
        {{2100, 12, 31, 0, 0, 0}, 3187209600u, "2100/12/31 00:00:00", 5},
        {{2101, 1, 1, 0, 0, 0}, 3187296000u, "2101/01/01 00:00:00", 6},
        {{2103, 12, 31, 0, 0, 0}, 3281817600u, "2103/12/31 00:00:00", 1},
        {{2104, 1, 1, 0, 0, 0}, 3281904000u, "2104/01/01 00:00:00", 2},
        {{2104, 2, 29, 0, 0, 0}, 3287001600u, "2104/02/29 00:00:00", 5},
        {{2104, 3, 1, 0, 0, 0}, 3287088000u, "2104/03/01 00:00:00", 6},
        {{2104, 12, 31, 0, 0, 0}, 3313440000u, "2104/12/31 00:00:00", 3},
        {{2134, 12, 31, 23, 59, 59}, 4260211199u, "2134/12/31 23:59:59", 5},
        {{2135, 1, 1, 0, 0, 0}, kMaxCount, "2136/02/07 06:28:15", 2},  // year above range
        {{1999, 12, 31, 23, 59, 59}, 0, "2000/01/01 00:00:00", 6},     // year below range
        {{2001, 2, 30, 0, 0, 0}, 36806400, "2001/03/02 00:00:00", 5},  // day past the month
        {{2000, 13, 1, 0, 0, 0}, 28944000, "2000/12/01 00:00:00", 5},  // month out of range
        {{2000, 0, 1, 0, 0, 0}, 28944000, "2000/12/01 00:00:00", 5},
        {{2000, 1, 0, 0, 0, 0}, 4294880896u, "2136/02/06 06:28:16", 1},  // day 0 wraps
        {{2000, 1, 1, 24, 0, 0}, 86400, "2000/01/02 00:00:00", 0},       // hour carries
        {{2000, 1, 1, 0, 60, 60}, 3660, "2000/01/01 01:01:00", 6},       // minute, second carry
    };
    for (const Case& c : cases) {
        const auto a = ToArray(c.in);
        SCOPED_TRACE(c.text);
        const uint32_t count = ConvTimeToULONG(a.data());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(Str(TextOf(count)), Expected(c.text));
        EXPECT_EQ(GetDayOfTheWeek(count), c.weekday);
    }
    EXPECT_EQ(Str(TextOf(4260211200u)),
              Expected("2135/01/01 00:00:00"));  // past what fields accept
}

// The year value is cut to 16 bits and signed: a huge one wraps negative, i.e. below range.
TEST(Calendar, YearValueIsSigned16Bit) {
    std::array<uint8_t, kDtFields> a{};
    a[kDtMonth] = 1;
    a[kDtDay] = 2;
    a[kDtYearThousands] = 34;  // 34000 -> -31536
    EXPECT_EQ(ConvTimeToULONG(a.data()), 0u);
    a[kDtYearThousands] = 67;  // 67000 -> 1464
    EXPECT_EQ(ConvTimeToULONG(a.data()), 0u);
    a[kDtYearThousands] = 67;
    a[kDtYearHundreds] = 5;
    a[kDtYear2] = 36;  // 67536 -> 2000
    EXPECT_EQ(ConvTimeToULONG(a.data()), 86400u);
}

// The text of a count, checked for its layout, against the date, time and weekday wanted.
// One check a count, so that the sweep stays fast under the sanitizers.
::testing::AssertionResult ReadsAs(uint32_t count, const Fields& want, unsigned weekday) {
    const Text text = TextOf(count);
    Fields got{};
    if (auto parsed = Parse(text, got); !parsed) return parsed << " (count " << count << ")";
    if (got.year != want.year || got.month != want.month || got.day != want.day ||
        got.hour != want.hour || got.minute != want.minute || got.second != want.second) {
        return ::testing::AssertionFailure()
               << "count " << count << " reads " << Str(text) << ", wanted " << want.year << "-"
               << want.month << "-" << want.day << " " << want.hour << ":" << want.minute << ":"
               << want.second;
    }
    if (GetDayOfTheWeek(count) != weekday) {
        return ::testing::AssertionFailure()
               << "count " << count << " weekday " << int{GetDayOfTheWeek(count)} << ", wanted "
               << weekday;
    }
    return ::testing::AssertionSuccess();
}

Fields FieldsOf(const year_month_day& ymd, uint32_t time_of_day) {
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(time_of_day / 3600),
            static_cast<int>(time_of_day / 60 % 60),
            static_cast<int>(time_of_day % 60)};
}

// Every day of the 32-bit range against the Gregorian calendar of std::chrono, and every
// date that the fields accept there and back.
TEST(Calendar, WholeRangeMatchesGregorianCalendar) {
    const uint32_t last_day = kMaxCount / 86400;
    for (uint32_t day = 0; day <= last_day; ++day) {
        const sys_days date = kEpoch + days{day};
        const year_month_day ymd{date};
        const unsigned wd = weekday{date}.c_encoding();  // 0 Sunday .. 6 Saturday
        const uint32_t start = day * 86400;
        const uint32_t last = day == last_day ? kMaxCount : start + 86399;
        const uint32_t sample = start + (day * 2654435761u) % (last - start + 1);
        for (const uint32_t count : {start, sample, last}) {
            ASSERT_TRUE(ReadsAs(count, FieldsOf(ymd, count - start), wd));
        }
    }

    for (sys_days d = kEpoch; d <= sys_days{2134y / December / 31}; d += days{1}) {
        const uint32_t day = static_cast<uint32_t>((d - kEpoch).count());
        // The time of day varies with the date, so every hour, minute and second is used.
        const uint32_t tod = day % 24 * 3600 + day / 24 % 60 * 60 + day / 7 % 60;
        const Fields in = FieldsOf(year_month_day{d}, tod);
        const auto a = ToArray(in);
        const uint32_t count = ConvTimeToULONG(a.data());
        ASSERT_EQ(count, day * 86400 + tod) << in.year << "-" << in.month << "-" << in.day;
        ASSERT_TRUE(ReadsAs(count, in, weekday{d}.c_encoding()));
    }
}

TEST(Calendar, StringToCount) {
    struct Case {
        std::string_view text;
        uint32_t count;
    };
    const Case cases[] = {
        {"2000/01/01 00:00:00", 0},
        {"2000x01-01T00.00_00", 0},  // separators are not read
        {"2000\x00"
         "01\xff"
         "01\x00"
         "00\x7f"
         "00 00"sv,
         0},
        {"2134/12/31 23:59:59", 4260211199u},
        {"2001/02/31 00:00:00", 36892800},  // day checked against 31 only: March 3
        {"200A/01/01 00:00:00", 31622400},  // 'A' is 0x41: counts as 1
        {"2000/01/0j 00:00:00", 777600},    // 'j' is 0x6A: counts as 10, the 10th
        {"2000/01/01 00:00:\x35\x39", 59},
        {"2000/01/01 24:00:00", kMaxCount},
        {"2000/01/01 00:60:00", kMaxCount},
        {"2000/01/01 00:00:60", kMaxCount},
        {"2000/01/00 00:00:00", kMaxCount},
        {"2000/01/32 00:00:00", kMaxCount},
        {"2000/00/01 00:00:00", kMaxCount},
        {"2000/13/01 00:00:00", kMaxCount},
        {"2000/01/3: 00:00:00", kMaxCount},  // ':' counts as 10: day 40
        {"2000/01/01 0?:00:00", 15 * 3600},  // '?' counts as 15
        {"1999/12/31 23:59:59", 0},
        {"2135/01/01 00:00:00", kMaxCount},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.text.size(), 19u);
        // Exactly 19 bytes with no terminator: nothing past them may be read.
        std::array<uint8_t, 19> t;
        std::copy(c.text.begin(), c.text.end(), t.begin());
        EXPECT_EQ(ConvStringDateTimeToULONG(t.data()), c.count) << c.text;
    }
}

TEST(Calendar, MonthDayDigits) {
    struct Case {
        uint8_t leap;
        int16_t day_of_year;
        std::string_view mmdd;
    };
    const Case cases[] = {
        {1, 60, "0229"}, {0, 60, "0301"}, {1, 366, "1231"}, {0, 366, "1232"},
        {1, 0, "0100"},  {0, 0, "0100"},  {7, 61, "0301"},  {0, 1, "0101"},
        {1, 31, "0131"}, {0, 59, "0228"}, {1, 335, "1130"}, {1, 336, "1201"},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 4> out;
        out.fill(0xEE);
        ConvJulianDateToMMDD(c.leap, c.day_of_year, out.data());
        EXPECT_EQ(std::string(out.begin(), out.end()), c.mmdd)
            << "leap " << int{c.leap} << " day " << c.day_of_year;
    }

    // Out of 0..99 the digits are whatever the signed formula gives.
    std::array<uint8_t, 4> out;
    SetMMDD(1, -5, out.data());  // -5 / 10 = 0, -5 % 10 = -5 (0x...FB)
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("010\xFB"));
    SetMMDD(10, 100, out.data());
    EXPECT_EQ(std::string(out.begin(), out.end()), "10:0");
    ConvJulianDateToMMDD(0, -3, out.data());
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("010\xFD"));
}

TEST(Calendar, JulianDateMonthAmounts) {
    // Month 2 does not add February's own length; 3..12 do; out-of-range months are December.
    struct Case {
        int year, month, day, julian;
    };
    const Case cases[] = {
        {2000, 1, 31, 31},    {2000, 2, 1, 32},    {2001, 3, 1, 60},    {2000, 3, 1, 61},
        {2100, 3, 1, 60},     {2104, 3, 1, 61},    {2000, 12, 31, 366}, {2001, 12, 31, 365},
        {2001, 0, 1, 335},    {2001, 255, 1, 335}, {2001, 1, 0, 0},     {2001, 2, 30, 61},
        {2001, 12, 255, 589},
    };
    for (const Case& c : cases) {
        const auto a = ToArray({c.year, c.month, c.day, 0, 0, 0});
        EXPECT_EQ(GetJulianDate(a.data()), c.julian) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(Calendar, DayOfTheWeek) {
    struct Case {
        uint32_t count;
        uint8_t weekday;
    };
    const Case cases[] = {{0, 6}, {86399, 6}, {86400, 0}, {172800, 1}, {kMaxCount, 2}};
    for (const Case& c : cases) EXPECT_EQ(GetDayOfTheWeek(c.count), c.weekday) << c.count;
}
