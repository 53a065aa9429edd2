// RTC operations of our HAL subset: calendar set-up and reads, the wake-up timer, and the
// RTC's clock selection in the backup domain.
#pragma once

#include <cstdint>

#include "hal_def.h"
#include "regs/rtc.hpp"

// The RTC's handle is the address of its register block; every access goes through hw::.
struct RTC_TypeDef;
#define RTC (reinterpret_cast<RTC_TypeDef*>(rtc::BASE))

// ---- Peripheral clock selection (the RTC's only) --------------------------------------------

#define RCC_PERIPHCLK_RTC 0x00000020U
// RTCSEL in place (bits 9:8); for the HSE, the RTCPRE divider in bits 20:16.
#define RCC_RTCCLKSOURCE_NO_CLK 0x00000000U
#define RCC_RTCCLKSOURCE_LSE 0x00000100U
#define RCC_RTCCLKSOURCE_LSI 0x00000200U
#define RCC_RTCCLKSOURCE_HSE_DIVX 0x00000300U
#define RCC_RTCCLKSOURCE_HSE_DIV(n) (0x00000300U | ((uint32_t)(n) << 16))

// Only the RTC's clock can be selected here.
typedef struct {
    uint32_t PeriphClockSelection;  // RCC_PERIPHCLK_RTC
    uint32_t RTCClockSelection;     // RCC_RTCCLKSOURCE_*
} RCC_PeriphCLKInitTypeDef;

// Opens the backup domain for writing (PWR DBP) and selects the RTC's clock. Changing an
// already made selection resets the backup domain, as the chip requires.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef* PeriphClkInit);

// ---- RTC ------------------------------------------------------------------------------------

#define RTC_HOURFORMAT_24 0x00000000U
#define RTC_HOURFORMAT_12 0x00000040U  // CR.FMT
#define RTC_OUTPUT_DISABLE 0x00000000U
#define RTC_OUTPUT_ALARMA 0x00200000U
#define RTC_OUTPUT_ALARMB 0x00400000U
#define RTC_OUTPUT_WAKEUP 0x00600000U
#define RTC_OUTPUT_POLARITY_HIGH 0x00000000U
#define RTC_OUTPUT_POLARITY_LOW 0x00100000U
#define RTC_OUTPUT_TYPE_OPENDRAIN 0x00000000U
#define RTC_OUTPUT_TYPE_PUSHPULL 0x00040000U  // TAFCR.ALARMOUTTYPE

#define RTC_FORMAT_BIN 0x00000000U
#define RTC_FORMAT_BCD 0x00000001U

#define RTC_HOURFORMAT12_AM 0x00U
#define RTC_HOURFORMAT12_PM 0x40U  // TR.PM, as seen in the hours byte

#define RTC_DAYLIGHTSAVING_SUB1H 0x00020000U
#define RTC_DAYLIGHTSAVING_ADD1H 0x00010000U
#define RTC_DAYLIGHTSAVING_NONE 0x00000000U
#define RTC_STOREOPERATION_RESET 0x00000000U
#define RTC_STOREOPERATION_SET 0x00040000U

#define RTC_WEEKDAY_MONDAY 0x01U
#define RTC_WEEKDAY_SATURDAY 0x06U
#define RTC_WEEKDAY_SUNDAY 0x07U
#define RTC_MONTH_JANUARY 0x01U

// WUCKSEL codes.
#define RTC_WAKEUPCLOCK_RTCCLK_DIV16 0x00000000U
#define RTC_WAKEUPCLOCK_RTCCLK_DIV8 0x00000001U
#define RTC_WAKEUPCLOCK_RTCCLK_DIV4 0x00000002U
#define RTC_WAKEUPCLOCK_RTCCLK_DIV2 0x00000003U
#define RTC_WAKEUPCLOCK_CK_SPRE_16BITS 0x00000004U
#define RTC_WAKEUPCLOCK_CK_SPRE_17BITS 0x00000006U

// Time-out of the INITF, RSF and WUTWF waits, in ms of the tick.
inline constexpr uint32_t RTC_TIMEOUT_VALUE = 1000;

typedef enum {
    HAL_RTC_STATE_RESET = 0x00U,  // not initialised: MspInit runs on the next init
    HAL_RTC_STATE_READY = 0x01U,
    HAL_RTC_STATE_BUSY = 0x02U,
    HAL_RTC_STATE_TIMEOUT = 0x03U,
    HAL_RTC_STATE_ERROR = 0x04U,
} HAL_RTCStateTypeDef;

typedef struct {
    uint32_t HourFormat;      // RTC_HOURFORMAT_*
    uint32_t AsynchPrediv;    // 0..0x7F
    uint32_t SynchPrediv;     // 0..0x7FFF
    uint32_t OutPut;          // RTC_OUTPUT_*
    uint32_t OutPutPolarity;  // RTC_OUTPUT_POLARITY_*
    uint32_t OutPutType;      // RTC_OUTPUT_TYPE_*
} RTC_InitTypeDef;

typedef struct {
    uint8_t Hours;
    uint8_t Minutes;
    uint8_t Seconds;
    uint8_t TimeFormat;       // RTC_HOURFORMAT12_*; 0 in 24-hour mode
    uint32_t SubSeconds;      // SSR as read
    uint32_t SecondFraction;  // PREDIV_S as read
    uint32_t DayLightSaving;  // RTC_DAYLIGHTSAVING_*
    uint32_t StoreOperation;  // RTC_STOREOPERATION_*
} RTC_TimeTypeDef;

typedef struct {
    uint8_t WeekDay;  // 1 Monday .. 7 Sunday
    uint8_t Month;
    uint8_t Date;
    uint8_t Year;  // two digits
} RTC_DateTypeDef;

typedef struct {
    RTC_TypeDef* Instance;
    RTC_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_RTCStateTypeDef State;
} RTC_HandleTypeDef;

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc);
// Between a binary value 0 to 99 and its two BCD digits, as the calendar registers hold them.
uint8_t RTC_ByteToBcd2(uint8_t Value);
uint8_t RTC_Bcd2ToByte(uint8_t Value);
// Format RTC_FORMAT_BIN or RTC_FORMAT_BCD. A value out of range is refused with nothing
// written.
HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* sDate, uint32_t Format);
// Read the time first: it holds the date registers until the date is read.
HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* sDate, uint32_t Format);
// WUTF every WakeUpCounter + 1 periods of WakeUpClock, on EXTI line 22 (rising edge).
HAL_StatusTypeDef HAL_RTCEx_SetWakeUpTimer_IT(RTC_HandleTypeDef* hrtc, uint32_t WakeUpCounter,
                                              uint32_t WakeUpClock);
void HAL_RTCEx_WakeUpTimerIRQHandler(RTC_HandleTypeDef* hrtc);

// Board hooks and callbacks; the platform's defaults are empty and weak.
extern "C" {
void HAL_RTC_MspInit(RTC_HandleTypeDef* hrtc);
void HAL_RTC_MspDeInit(RTC_HandleTypeDef* hrtc);
void HAL_RTCEx_WakeUpTimerEventCallback(RTC_HandleTypeDef* hrtc);
}
