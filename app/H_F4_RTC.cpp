// The RTC and the second counter: start-up, setting both from a date-time text, and the
// count of the RTC's own date and time.
#include "H_F4_RTC.h"

#include "hw.hpp"
#include "main.h"
#include "regs/exti.hpp"
#include "regs/rcc.hpp"
#include "regs/rtc.hpp"

volatile uint32_t GLB_uint32_vCountRTC;
RTC_HandleTypeDef Handle_RTC;
RTC_TimeTypeDef RTC_TimeStructure;
RTC_DateTypeDef RTC_DateStructure;

namespace {

constexpr uint32_t kAsynchPrediv = 127;  // 32768 Hz / 128 = 256 Hz
constexpr uint32_t kSynchPrediv = 255;   // 256 Hz / 256 = 1 Hz
constexpr uint32_t kWakeUpEverySecond = 0;

// The RTC keeps two year digits and a calendar that knows no century, so only the years
// it runs through as they are can be set.
constexpr int kYearMin = 2000;
constexpr int kYearMax = 2099;

// Where the digits of YYYY/MM/DD hh:mm:ss are; the separators between them are not read.
constexpr uint8_t kDigitPlaces[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};

uint8_t to_bcd(uint8_t v) {
    return RTC_ByteToBcd2(v);
}
uint8_t from_bcd(uint8_t b) {
    return RTC_Bcd2ToByte(b);
}

uint8_t digit(const uint8_t* text, int i) {
    return text[i] & 0x0F;
}
uint8_t two_digits(const uint8_t* text, int i) {
    return static_cast<uint8_t>(10 * digit(text, i) + digit(text, i + 1));
}

// Taking a digit by its low 4 bits alone would read "bpbd" as 2024, 0xB2 as 2 and a
// 0 byte as 0.
bool digits_in_place(const uint8_t* text) {
    for (const uint8_t i : kDigitPlaces) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

uint8_t days_in_month(uint8_t month, int year) {
    switch (month) {
        case 2: {
            const int offset = year - kYearMin;
            return (offset % 4 == 0 && offset != 100) ? 29 : 28;
        }
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

}  // namespace

void MX_RTC_Init(void) {
    Handle_RTC.Instance = RTC;
    Handle_RTC.Init.HourFormat = RTC_HOURFORMAT_24;
    Handle_RTC.Init.AsynchPrediv = kAsynchPrediv;
    Handle_RTC.Init.SynchPrediv = kSynchPrediv;
    Handle_RTC.Init.OutPut = RTC_OUTPUT_DISABLE;
    Handle_RTC.Init.OutPutPolarity = RTC_OUTPUT_POLARITY_HIGH;
    Handle_RTC.Init.OutPutType = RTC_OUTPUT_TYPE_OPENDRAIN;
    if (HAL_RTC_Init(&Handle_RTC) != HAL_OK) Error_Handler();

    // 2000-01-01 00:00:00, a Saturday, in BCD. Records of their own (the driver may write
    // the time's AM/PM field), set up by the start-up code instead of by stores here.
    static RTC_TimeTypeDef time = {};
    if (HAL_RTC_SetTime(&Handle_RTC, &time, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();
    static RTC_DateTypeDef date = {RTC_WEEKDAY_SATURDAY, RTC_MONTH_JANUARY, 0x01, 0x00};
    if (HAL_RTC_SetDate(&Handle_RTC, &date, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();

    // A wake-up left over from before the reset must not count as the first second.
    hw::write(rtc::ISR, ~(rtc::ISR_WUTF | rtc::ISR_INIT) | (hw::read(rtc::ISR) & rtc::ISR_INIT));
    hw::write(exti::PR, exti::PR_PR22);

    if (HAL_RTCEx_SetWakeUpTimer_IT(&Handle_RTC, kWakeUpEverySecond,
                                    RTC_WAKEUPCLOCK_CK_SPRE_16BITS) != HAL_OK) {
        Error_Handler();
    }
    HAL_NVIC_SetPriority(RTC_WKUP_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(RTC_WKUP_IRQn);
}

extern "C" void HAL_RTC_MspInit(RTC_HandleTypeDef* hrtc) {
    if (hrtc->Instance != RTC) return;
    RCC_PeriphCLKInitTypeDef clock = {};
    clock.PeriphClockSelection = RCC_PERIPHCLK_RTC;
    clock.RTCClockSelection = RCC_RTCCLKSOURCE_LSE;
    if (HAL_RCCEx_PeriphCLKConfig(&clock) != HAL_OK) Error_Handler();
    hw::write(rcc::BDCR_RTCEN_BB, 1);
}

extern "C" void HAL_RTC_MspDeInit(RTC_HandleTypeDef* hrtc) {
    if (hrtc->Instance != RTC) return;
    hw::write(rcc::BDCR_RTCEN_BB, 0);
    HAL_NVIC_DisableIRQ(RTC_WKUP_IRQn);
}

uint8_t SetRTC_DateTime(const uint8_t* text) {
    if (!digits_in_place(text)) return 1;
    uint8_t fields[kDtFields] = {};
    fields[kDtYearThousands] = digit(text, 0);
    fields[kDtYearHundreds] = digit(text, 1);
    fields[kDtYear2] = two_digits(text, 2);
    fields[kDtMonth] = two_digits(text, 5);
    fields[kDtDay] = two_digits(text, 8);
    fields[kDtHour] = two_digits(text, 11);
    fields[kDtMinute] = two_digits(text, 14);
    fields[kDtSecond] = two_digits(text, 17);

    const uint8_t month = fields[kDtMonth];
    const uint8_t day = fields[kDtDay];
    bool refused = day < 1 || day > 31 || month < 1 || month > 12 || fields[kDtHour] >= 24 ||
                   fields[kDtMinute] >= 60 || fields[kDtSecond] >= 60;
    // The RTC cannot hold an impossible date nor a year outside its century: such a text is
    // refused like any other field out of range.
    const int year =
        1000 * fields[kDtYearThousands] + 100 * fields[kDtYearHundreds] + fields[kDtYear2];
    refused = refused || year < kYearMin || year > kYearMax || day > days_in_month(month, year);

    const uint32_t count = ConvTimeToULONG(fields);
    uint8_t weekday = GetDayOfTheWeek(count);
    if (weekday == 0) weekday = RTC_WEEKDAY_SUNDAY;
    fields[kDtWeekday] = weekday;

    if (refused) return 1;

    RTC_TimeStructure.Hours = to_bcd(fields[kDtHour]);
    RTC_TimeStructure.Minutes = to_bcd(fields[kDtMinute]);
    RTC_TimeStructure.Seconds = to_bcd(fields[kDtSecond]);
    RTC_DateStructure.WeekDay = to_bcd(weekday);
    RTC_DateStructure.Month = to_bcd(month);
    RTC_DateStructure.Date = to_bcd(day);
    RTC_DateStructure.Year = to_bcd(fields[kDtYear2]);
    (void)HAL_RTC_SetTime(&Handle_RTC, &RTC_TimeStructure, RTC_FORMAT_BCD);
    (void)HAL_RTC_SetDate(&Handle_RTC, &RTC_DateStructure, RTC_FORMAT_BCD);

    GLB_uint32_vCountRTC = count;
    return 0;
}

uint32_t GetAndSetCountRTC(void) {
    // Time first: reading it holds the date until the date is read, so the pair agrees.
    (void)HAL_RTC_GetTime(&Handle_RTC, &RTC_TimeStructure, RTC_FORMAT_BCD);
    (void)HAL_RTC_GetDate(&Handle_RTC, &RTC_DateStructure, RTC_FORMAT_BCD);
    uint8_t fields[kDtFields] = {};
    fields[kDtYearThousands] = 2;
    fields[kDtYearHundreds] = 0;
    fields[kDtYear2] = from_bcd(RTC_DateStructure.Year);
    fields[kDtMonth] = from_bcd(RTC_DateStructure.Month);
    fields[kDtDay] = from_bcd(RTC_DateStructure.Date);
    fields[kDtWeekday] = 1;
    fields[kDtHour] = from_bcd(RTC_TimeStructure.Hours);
    fields[kDtMinute] = from_bcd(RTC_TimeStructure.Minutes);
    fields[kDtSecond] = from_bcd(RTC_TimeStructure.Seconds);
    return ConvTimeToULONG(fields);
}
