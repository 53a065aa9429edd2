/*
 * Drives the status LED from jobs that are called over and over and return at once instead of
 * blocking. The caller keeps the job number, while each job function keeps its wait state in its
 * own statics, so a function can serve one blinker at a time. Each phase switches the LED, stores
 * its length and lets later calls poll Wait_mSec_Seq until it no longer returns -1. Both jobs look
 * at the restart request first, before acting on the job number.
 */
#include "Blk_LED_Stat.h"

#include "Wait_Itvl.h"
#include "hal.h"
#include "hw.hpp"
#include "regs/rcc.hpp"

// Defaults for the caller to pass on: the jobs take their times as arguments and do not read these
// two.
uint16_t GLB_uint16_Time_LED_Stat_ON = 1000;
uint16_t GLB_uint16_Time_LED_Stat_OFF = 2000;
int16_t GLB_int16_LED_Stat_Init_Done = 0;
int16_t GLB_int16_Restart_LED_Stat = 0;

namespace {
GPIO_TypeDef* const kLedPort = GPIOA;
constexpr uint16_t kLedPin = GPIO_PIN_5;
}  // namespace

void Init_LED_Stat(void) {
    // Pin, mode, pull, speed, alternate function: a constant record, read in place.
    static const GPIO_InitTypeDef kInit = {kLedPin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                                           GPIO_SPEED_FREQ_LOW, 0};
    // The port needs its clock before any register access, or the writes below are lost. Reading
    // the enable register back gives the clock time to start.
    hw::set(rcc::AHB1ENR, rcc::AHB1ENR_GPIOAEN);
    (void)hw::read(rcc::AHB1ENR);
    // Latch low first, so the pin comes up as an output already dark.
    HAL_GPIO_WritePin(kLedPort, kLedPin, GPIO_PIN_RESET);
    HAL_GPIO_Init(kLedPort, &kInit);
}

// The LED is lit by a high level, so reset is dark.
void Status_LED_ON(void) {
    HAL_GPIO_WritePin(kLedPort, kLedPin, GPIO_PIN_SET);
}

void Status_LED_OFF(void) {
    HAL_GPIO_WritePin(kLedPort, kLedPin, GPIO_PIN_RESET);
}

namespace {
// A restart request is honoured only as exactly 1; other values are left for their owner.
void take_restart(uint8_t* job) {
    if (GLB_int16_Restart_LED_Stat == 1) {
        *job = 0;
        // Cleared on use, so one request gives one restart. If both jobs are in use, the first to
        // be called takes it.
        GLB_int16_Restart_LED_Stat = 0;
    }
}

// Switches the LED and begins a phase of `length` ms: the wait starts afresh on the next call.
void begin_phase(bool lit, uint8_t* wait_job, uint32_t* interval, uint32_t length) {
    if (lit) {
        Status_LED_ON();
    } else {
        Status_LED_OFF();
    }
    *wait_job = 0;
    *interval = length;
}
}  // namespace

// Job 0 sets up the pin if needed and lights the LED; then 1 (on) and 2 (off) alternate without
// passing through 0 again. With times of 1000 and 2000 the LED is on for about 1 s in every 3 s,
// stretched by the gaps between calls.
int Blk_LED_Stat_with_Init(uint8_t* job, uint32_t on_time, uint32_t off_time) {
    static uint8_t STC_uint8_JobNum_Wait = 0;
    static uint32_t STC_uint32_tikstart = 0;
    static uint32_t STC_uint32_Interval = 0;

    take_restart(job);
    switch (*job) {
        case 0:
            if (GLB_int16_LED_Stat_Init_Done != 1) {
                Init_LED_Stat();
                GLB_int16_LED_Stat_Init_Done = 1;
            }
            begin_phase(true, &STC_uint8_JobNum_Wait, &STC_uint32_Interval, on_time);
            *job = 1;
            return -1;
        case 1:
            if (Wait_mSec_Seq(&STC_uint8_JobNum_Wait, &STC_uint32_tikstart, STC_uint32_Interval) ==
                -1) {
                return -1;
            }
            begin_phase(false, &STC_uint8_JobNum_Wait, &STC_uint32_Interval, off_time);
            *job = 2;
            return -1;
        case 2:
            if (Wait_mSec_Seq(&STC_uint8_JobNum_Wait, &STC_uint32_tikstart, STC_uint32_Interval) ==
                -1) {
                return -1;
            }
            begin_phase(true, &STC_uint8_JobNum_Wait, &STC_uint32_Interval, on_time);
            *job = 1;
            return -1;
        default:
            *job = 0;
            return 1;
    }
}

// Runs 0, 1, 2, 3 and back to 0. The end of the on-time only moves the job to 2; the LED goes dark
// on the call after that. The 0 is returned once, and a further call starts a new cycle.
int Blk_LED_Stat(uint8_t* job, uint32_t on_time, uint32_t off_time) {
    static uint8_t STC_uint8_JobNum_Wait = 0;
    static uint32_t STC_uint32_tikstart = 0;
    static uint32_t STC_uint32_Interval = 0;

    take_restart(job);
    switch (*job) {
        case 0:
            begin_phase(true, &STC_uint8_JobNum_Wait, &STC_uint32_Interval, on_time);
            *job = 1;
            return -1;
        case 1:
            if (Wait_mSec_Seq(&STC_uint8_JobNum_Wait, &STC_uint32_tikstart, STC_uint32_Interval) ==
                -1) {
                return -1;
            }
            *job = 2;
            return -1;
        case 2:
            begin_phase(false, &STC_uint8_JobNum_Wait, &STC_uint32_Interval, off_time);
            *job = 3;
            return -1;
        case 3:
            if (Wait_mSec_Seq(&STC_uint8_JobNum_Wait, &STC_uint32_tikstart, STC_uint32_Interval) ==
                -1) {
                return -1;
            }
            *job = 0;
            return 0;
        default:
            *job = 0;
            return 1;
    }
}
