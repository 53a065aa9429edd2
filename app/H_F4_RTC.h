// Calendar arithmetic and the RTC with the second counter.
#pragma once

#include <cstdint>

// ---- Calendar ------------------------------------------------------------------------------
// Second count: seconds since 2000-01-01 00:00:00, Gregorian, every day 86400 s.
// Date-time text: "YYYY/MM/DD hh:mm:ss" and a terminating 0 (20 bytes).
// All of these are pure: no state, no hardware, callable from any context.

// Date-time field array, index by index.
enum : uint8_t {
    kDtYearThousands = 0,
    kDtYearHundreds = 1,
    kDtYear2 = 2,
    kDtMonth = 3,
    kDtDay = 4,
    kDtWeekday = 5,  // not read by the calendar functions
    kDtHour = 6,
    kDtMinute = 7,
    kDtSecond = 8,
    kDtFields = 9,
};

// Day of the year, 1 for January 1. The day is not checked against the month's length and
// a month outside 1..12 counts as December.
int16_t GetJulianDate(const uint8_t* fields);

// 0 for a year below 2000, 0xFFFFFFFF for one above 2134; otherwise modulo 2^32, so hours,
// minutes and seconds beyond their range carry into the next unit.
uint32_t ConvTimeToULONG(const uint8_t* fields);

// Reads only the 14 digit positions of a date-time text, each by its low 4 bits.
// 0xFFFFFFFF for a month, day, hour, minute or second out of range.
uint32_t ConvStringDateTimeToULONG(const uint8_t* text);

// Four month-day digits (MMDD), no terminator.
void SetMMDD(int16_t month, int16_t day, uint8_t* mmdd);
void ConvJulianDateToMMDD(uint8_t leap, int16_t day_of_year, uint8_t* mmdd);

// Writes 19 characters and a 0; every 32-bit count is accepted.
void ConvUlongSecToTimeString(uint32_t count, uint8_t* text);

// 0 Sunday .. 6 Saturday.
uint8_t GetDayOfTheWeek(uint32_t count);

// ---- RTC and second counter ----------------------------------------------------------------
// The RTC runs from the 32.768 kHz crystal in 24-hour mode; its 1 Hz wake-up interrupt
// advances the second counter. Both start at 2000-01-01 00:00:00.

#include "hal.h"

// Seconds since 2000-01-01 00:00:00; advanced by the wake-up interrupt. It rolls over to 0
// where the RTC does, after 2099/12/31 23:59:59, and from 4294967295.
extern volatile uint32_t GLB_uint32_vCountRTC;
// 2100/01/01 00:00:00, the first second the RTC's two year digits cannot hold.
inline constexpr uint32_t kCountRtcEnd = 3155760000u;
extern RTC_HandleTypeDef Handle_RTC;
extern RTC_TimeTypeDef RTC_TimeStructure;
extern RTC_DateTypeDef RTC_DateStructure;

// Returns only when the RTC and its wake-up timer run; any failure ends in Error_Handler.
void MX_RTC_Init(void);

// Sets the RTC and the second counter from a 19-character date-time text: its 14 digit
// places must be '0'-'9' (the separators are not read), the year 2000-2099, the day one of
// its month. 0 accepted; 1 refused, with nothing changed.
uint8_t SetRTC_DateTime(const uint8_t* text);

// Second count of the RTC's current date and time, as if the century were 2000; the second
// counter is left alone.
uint32_t GetAndSetCountRTC(void);
