// Calendar arithmetic between date-time fields, second counts and text.
// Day 0 is 2000-01-01, a Saturday. Between 2000 and 2136 the only century that is not a leap
// year is 2100, which is all the leap-year rule below has to know.
#include "H_F4_RTC.h"

namespace {

constexpr uint32_t kSecPerMin = 60;
constexpr uint32_t kSecPerHour = 3600;
constexpr uint32_t kSecPerDay = 86400;
constexpr uint32_t kDaysPerYear = 365;
constexpr uint32_t kSecPerYear = kDaysPerYear * kSecPerDay;
constexpr int16_t kFirstYear = 2000;
constexpr int16_t kLastYear = 2134;
constexpr uint32_t kYearBelowRange = 0;
constexpr uint32_t kYearAboveRange = 0xFFFFFFFFu;
constexpr uint32_t kFieldOutOfRange = 0xFFFFFFFFu;
constexpr uint8_t kDigitBase = 0x30;
constexpr uint8_t kLowNibble = 0x0F;
constexpr int32_t kCommonFebruary = 28;
constexpr int32_t kLeapFebruary = 29;
constexpr uint32_t kCommonCentury = 100;  // 2100, as a year offset

// Number of 29th Februaries before the year with offset y begins.
// 2000 itself is a leap year, hence the +1 up to 2100, which is not.
constexpr uint32_t LeapDaysBefore(uint32_t y) {
    if (y == 0) return 0;
    if (y <= kCommonCentury) return (y - 1) / 4 + 1;
    return (y - 1) / 4;
}

constexpr bool IsLeapOffset(uint32_t y) {
    return y % 4 == 0 && y != kCommonCentury;
}

constexpr uint8_t Digit(uint32_t value) {
    return static_cast<uint8_t>(value | kDigitBase);
}

void PutTwoDigits(uint8_t* out, uint32_t value) {
    out[0] = Digit(value / 10);
    out[1] = Digit(value % 10);
}

constexpr uint8_t CharValue(uint8_t c) {
    return c & kLowNibble;
}

constexpr uint8_t TwoCharValue(const uint8_t* t) {
    return static_cast<uint8_t>(10 * CharValue(t[0]) + CharValue(t[1]));
}

// Days of a common year before the first of each month.
constexpr uint16_t kCommonDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Days of the year before the first of a month (1 to 12) in a year whose February has
// `feb` days.
constexpr int32_t MonthStart(uint32_t month, int32_t feb) {
    const int32_t common = kCommonDaysBefore[month - 1];
    return month > 2 ? common + feb - kCommonFebruary : common;
}

// The same for any month number: out of range counts as December.
constexpr int32_t DaysBeforeMonth(uint8_t month, int32_t feb) {
    return MonthStart(month >= 1 && month <= 12 ? month : 12, feb);
}

}  // namespace

int16_t GetJulianDate(const uint8_t* fields) {
    const uint8_t hundreds = fields[kDtYearHundreds];
    const uint8_t year2 = fields[kDtYear2];
    const bool leap = year2 % 4 == 0 && !(hundreds == 1 && year2 == 0);
    const int32_t feb = leap ? kLeapFebruary : kCommonFebruary;
    return static_cast<int16_t>(fields[kDtDay] + DaysBeforeMonth(fields[kDtMonth], feb));
}

uint32_t ConvTimeToULONG(const uint8_t* fields) {
    const int16_t year = static_cast<int16_t>(1000u * fields[kDtYearThousands] +
                                              100u * fields[kDtYearHundreds] + fields[kDtYear2]);
    if (year < kFirstYear) return kYearBelowRange;
    if (year > kLastYear) return kYearAboveRange;
    const uint32_t y = static_cast<uint32_t>(year - kFirstYear);
    // Day 0 of January 2000 makes the day index -1: unsigned arithmetic wraps it on purpose.
    const uint32_t days = static_cast<uint32_t>(GetJulianDate(fields) - 1) + LeapDaysBefore(y);
    return days * kSecPerDay + fields[kDtHour] * kSecPerHour + fields[kDtMinute] * kSecPerMin +
           fields[kDtSecond] + y * kSecPerYear;
}

uint32_t ConvStringDateTimeToULONG(const uint8_t* text) {
    uint8_t fields[kDtFields] = {};
    fields[kDtYearThousands] = CharValue(text[0]);
    fields[kDtYearHundreds] = CharValue(text[1]);
    fields[kDtYear2] = TwoCharValue(&text[2]);
    fields[kDtMonth] = TwoCharValue(&text[5]);
    fields[kDtDay] = TwoCharValue(&text[8]);
    fields[kDtHour] = TwoCharValue(&text[11]);
    fields[kDtMinute] = TwoCharValue(&text[14]);
    fields[kDtSecond] = TwoCharValue(&text[17]);
    if (fields[kDtDay] < 1 || fields[kDtDay] > 31 || fields[kDtMonth] < 1 ||
        fields[kDtMonth] > 12 || fields[kDtHour] > 23 || fields[kDtMinute] > 59 ||
        fields[kDtSecond] > 59) {
        return kFieldOutOfRange;
    }
    return ConvTimeToULONG(fields);
}

void SetMMDD(int16_t month, int16_t day, uint8_t* mmdd) {
    // Signed on purpose: a day of 0 or below still gives characters, not a fault.
    mmdd[0] = static_cast<uint8_t>((month / 10) | kDigitBase);
    mmdd[1] = static_cast<uint8_t>((month % 10) | kDigitBase);
    mmdd[2] = static_cast<uint8_t>((day / 10) | kDigitBase);
    mmdd[3] = static_cast<uint8_t>((day % 10) | kDigitBase);
}

void ConvJulianDateToMMDD(uint8_t leap, int16_t day_of_year, uint8_t* mmdd) {
    const int32_t n = day_of_year;
    const int32_t feb = leap ? kLeapFebruary : kCommonFebruary;
    // The last month that starts before the day; a day of 0 or below stays in January and
    // one past the year's end in December.
    uint32_t month = 12;
    while (month > 1 && n <= MonthStart(month, feb)) --month;
    SetMMDD(static_cast<int16_t>(month), static_cast<int16_t>(n - MonthStart(month, feb)), mmdd);
}

void ConvUlongSecToTimeString(uint32_t count, uint8_t* text) {
    const uint32_t d = count / kSecPerDay + 1;
    const uint32_t spans = d / kDaysPerYear;
    const uint32_t d_adj = d - LeapDaysBefore(spans);
    uint32_t y = d_adj / kDaysPerYear;
    // The last day of a year lands exactly on a multiple of 365.
    if (d_adj % kDaysPerYear == 0) --y;
    const uint32_t n = d - kDaysPerYear * y - LeapDaysBefore(y);

    uint8_t mmdd[4];
    ConvJulianDateToMMDD(IsLeapOffset(y) ? 1 : 0, static_cast<int16_t>(n), mmdd);

    text[0] = Digit(2);
    text[1] = Digit(y / 100);
    PutTwoDigits(&text[2], y % 100);
    text[4] = '/';
    text[5] = mmdd[0];
    text[6] = mmdd[1];
    text[7] = '/';
    text[8] = mmdd[2];
    text[9] = mmdd[3];
    text[10] = ' ';
    const uint32_t t = count % kSecPerDay;
    PutTwoDigits(&text[11], t / kSecPerHour);
    text[13] = ':';
    PutTwoDigits(&text[14], t % kSecPerHour / kSecPerMin);
    text[16] = ':';
    PutTwoDigits(&text[17], t % kSecPerMin);
    text[19] = 0;
}

uint8_t GetDayOfTheWeek(uint32_t count) {
    const uint32_t days = count / kSecPerDay;
    // Day 0 was a Saturday (6).
    return static_cast<uint8_t>((days % 7 + 6) % 7);
}
