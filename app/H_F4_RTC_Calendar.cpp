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

// Days of the year before the first of a month; any month out of range counts as December.
constexpr int32_t DaysBeforeMonth(uint8_t month, int32_t feb) {
    switch (month) {
        case 1:
            return 0;
        case 2:
            return 31;
        case 3:
            return feb + 31;
        case 4:
            return feb + 62;
        case 5:
            return feb + 92;
        case 6:
            return feb + 123;
        case 7:
            return feb + 153;
        case 8:
            return feb + 184;
        case 9:
            return feb + 215;
        case 10:
            return feb + 245;
        case 11:
            return feb + 276;
        default:
            return feb + 306;
    }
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
    int32_t month;
    int32_t day;
    if (n <= 31) {
        month = 1;
        day = n;
    } else if (n - 31 <= feb) {
        month = 2;
        day = n - 31;
    } else {
        const int32_t r = n - 31 - feb;  // day within March .. December
        if (r <= 31) {
            month = 3;
            day = r;
        } else if (r <= 61) {
            month = 4;
            day = r - 31;
        } else if (r <= 92) {
            month = 5;
            day = r - 61;
        } else if (r <= 122) {
            month = 6;
            day = r - 92;
        } else if (r <= 153) {
            month = 7;
            day = r - 122;
        } else if (r <= 184) {
            month = 8;
            day = r - 153;
        } else if (r <= 214) {
            month = 9;
            day = r - 184;
        } else if (r <= 245) {
            month = 10;
            day = r - 214;
        } else if (r <= 275) {
            month = 11;
            day = r - 245;
        } else {
            month = 12;
            day = r - 275;
        }
    }
    SetMMDD(static_cast<int16_t>(month), static_cast<int16_t>(day), mmdd);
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
