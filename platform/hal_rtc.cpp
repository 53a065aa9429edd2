/*
 * Selects the RTC's clock, sets and reads the calendar, and runs the periodic wake-up interrupt.
 * The clock selection opens write access to the backup domain and leaves it open; the RTC's
 * registers take no writes without it. The setters check their arguments first, then claim the
 * handle with begin, write between unlock and lock, and give the handle back through finish, which
 * turns the status into a state. The getters leave the handle alone, and the time is to be read
 * before the date.
 */
#include "hal_rtc.h"

#include "hal_rcc.h"
#include "hal_wait.hpp"
#include "hw.hpp"
#include "regs/exti.hpp"
#include "regs/pwr.hpp"
#include "regs/rcc.hpp"

namespace {

// INIT set; every clear-on-0 flag sees a 1 and keeps its value.
constexpr std::uint32_t kIsrEnterInit = ~std::uint32_t{0};

// The HSE code has both RTCSEL bits set, so it doubles as the field's mask.
constexpr std::uint32_t kRtcSelection = RCC_RTCCLKSOURCE_HSE_DIVX;  // RTCSEL bits
constexpr std::uint32_t kRtcPrescaler = rcc::CFGR_RTCPRE;           // the same place as CFGR
// Prescaler codes 0 and 1 give the RTC no clock from the HSE.
constexpr std::uint32_t kRtcPreMin = 2;

constexpr std::uint8_t kPmBit = RTC_HOURFORMAT12_PM;

bool is_rtc(const RTC_HandleTypeDef* hrtc) {
    return hrtc != nullptr && hrtc->Instance == RTC;
}

// Checks the digits only, 0x5A fails on its low one; the range is checked after conversion.
bool bcd_valid(std::uint8_t b) {
    return (b & 0x0F) <= 9 && (b >> 4) <= 9;
}
std::uint8_t from_bcd(std::uint8_t b) {
    return RTC_Bcd2ToByte(b);
}
std::uint32_t to_bcd(std::uint32_t v) {
    return RTC_ByteToBcd2(static_cast<std::uint8_t>(v));
}

// The keys must arrive in this order; a wrong one leaves the registers protected.
void unlock_registers() {
    hw::write(rtc::WPR, rtc::WPR_KEY1);
    hw::write(rtc::WPR, rtc::WPR_KEY2);
}
void lock_registers() {
    hw::write(rtc::WPR, rtc::WPR_LOCK);
}

// The flags clear on a written 0 and ignore a 1; INIT is a plain bit and must keep its
// value, so a read-modify-write of the flags (which could clear one that just set) is
// never used.
void clear_isr_flags(std::uint32_t flags) {
    // The first term is 0 at the flags to clear and at INIT, and 1 elsewhere; the second puts INIT
    // back as read. A flag that sets between the read and the write therefore survives.
    hw::write(rtc::ISR, ~(flags | rtc::ISR_INIT) | (hw::read(rtc::ISR) & rtc::ISR_INIT));
}

// The calendar stands still in INIT mode. INITF follows the request by a few RTC clock cycles, so
// an RTC without a clock ends in the time-out.
bool enter_init_mode() {
    if (hw::read(rtc::ISR) & rtc::ISR_INITF) return true;
    hw::write(rtc::ISR, kIsrEnterInit);
    return hal::wait_flag(rtc::ISR, rtc::ISR_INITF, true, RTC_TIMEOUT_VALUE);
}

// The ones leave the flags alone; clearing INIT starts the calendar again from the loaded values.
void exit_init_mode() {
    hw::write(rtc::ISR, ~rtc::ISR_INIT);
}

// After INIT mode the shadow registers hold old values until the next copy.
bool wait_for_synchro() {
    // With the shadows bypassed, reads go straight to the counters and there is nothing to wait
    // for.
    if (hw::read(rtc::CR) & rtc::CR_BYPSHAD) return true;
    // RSF is cleared first so that its next rise stands for a copy made after the change. It is
    // write-protected, so callers must not lock the registers before this.
    clear_isr_flags(rtc::ISR_RSF);
    return hal::wait_flag(rtc::ISR, rtc::ISR_RSF, true, RTC_TIMEOUT_VALUE);
}

// Loads one calendar register in INIT mode and leaves it with the shadows in step.
HAL_StatusTypeDef load_calendar(hw::addr_t reg, std::uint32_t value, std::uint32_t cr_clear,
                                std::uint32_t cr_set) {
    unlock_registers();
    if (!enter_init_mode()) {
        lock_registers();
        return HAL_TIMEOUT;
    }
    // Callers pass a value already checked, in BCD and masked.
    hw::write(reg, value);
    if (cr_clear != 0 || cr_set != 0) hw::modify(rtc::CR, cr_clear, cr_set);
    exit_init_mode();
    const bool synced = wait_for_synchro();
    lock_registers();
    // The two failures differ: HAL_TIMEOUT means nothing was written, HAL_ERROR that the value
    // went in but the shadows did not follow in time.
    return synced ? HAL_OK : HAL_ERROR;
}

// A handle that is already claimed is refused with its state unchanged. After a true result each
// path must end in finish, or the handle stays locked and later setters return HAL_BUSY.
bool begin(RTC_HandleTypeDef* hrtc) {
    if (hrtc->Lock == HAL_LOCKED) return false;
    hrtc->Lock = HAL_LOCKED;
    hrtc->State = HAL_RTC_STATE_BUSY;
    return true;
}

// Passes the status through, so that callers can release the handle and return in one statement.
HAL_StatusTypeDef finish(RTC_HandleTypeDef* hrtc, HAL_StatusTypeDef status) {
    hrtc->State = status == HAL_OK        ? HAL_RTC_STATE_READY
                  : status == HAL_TIMEOUT ? HAL_RTC_STATE_TIMEOUT
                                          : HAL_RTC_STATE_ERROR;
    hrtc->Lock = HAL_UNLOCKED;
    return status;
}

// HAL_RTC_Init ORs these fields into the registers without masking, so a value outside the lists
// would reach other bits. The divider limits are the widths of the PRER fields.
bool init_valid(const RTC_InitTypeDef& init) {
    const bool fmt = init.HourFormat == RTC_HOURFORMAT_24 || init.HourFormat == RTC_HOURFORMAT_12;
    const bool out = init.OutPut == RTC_OUTPUT_DISABLE || init.OutPut == RTC_OUTPUT_ALARMA ||
                     init.OutPut == RTC_OUTPUT_ALARMB || init.OutPut == RTC_OUTPUT_WAKEUP;
    const bool pol = init.OutPutPolarity == RTC_OUTPUT_POLARITY_HIGH ||
                     init.OutPutPolarity == RTC_OUTPUT_POLARITY_LOW;
    const bool type =
        init.OutPutType == RTC_OUTPUT_TYPE_OPENDRAIN || init.OutPutType == RTC_OUTPUT_TYPE_PUSHPULL;
    return fmt && out && pol && type &&
           init.AsynchPrediv <= (rtc::PRER_PREDIV_A >> rtc::PRER_PREDIV_A_Pos) &&
           init.SynchPrediv <= (rtc::PRER_PREDIV_S >> rtc::PRER_PREDIV_S_Pos);
}

}  // namespace

// Out of line: the calendar fields go through these a dozen times.
[[gnu::noinline]] uint8_t RTC_ByteToBcd2(uint8_t Value) {
    // 59 becomes 0x59. Values above 99 do not fit two digits; the setters refuse them beforehand.
    return static_cast<std::uint8_t>(((Value / 10) << 4) | (Value % 10));
}
[[gnu::noinline]] uint8_t RTC_Bcd2ToByte(uint8_t Value) {
    return static_cast<std::uint8_t>((Value >> 4) * 10 + (Value & 0x0F));
}

// ---- Peripheral clock selection ---------------------------------------------------------------

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
    // The test is for equality, so a request that combines the RTC with another peripheral is
    // refused too.
    if (PeriphClkInit == nullptr || PeriphClkInit->PeriphClockSelection != RCC_PERIPHCLK_RTC) {
        return HAL_ERROR;
    }
    const std::uint32_t source = PeriphClkInit->RTCClockSelection;
    // One word carries both settings: the RTCSEL code and, for the HSE, the prescaler in its CFGR
    // position.
    const std::uint32_t sel = source & kRtcSelection;
    const std::uint32_t pre = source & kRtcPrescaler;
    if ((source & ~(kRtcSelection | kRtcPrescaler)) != 0 || sel == RCC_RTCCLKSOURCE_NO_CLK) {
        return HAL_ERROR;
    }
    // The HSE needs a prescaler of at least 2; the other sources must come without one.
    if (sel == RCC_RTCCLKSOURCE_HSE_DIVX ? (pre >> rcc::CFGR_RTCPRE_Pos) < kRtcPreMin : pre != 0) {
        return HAL_ERROR;
    }

    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    (void)hw::read(rcc::APB1ENR);
    hw::set(pwr::CR, pwr::CR_DBP);
    if (!hal::wait_flag(pwr::CR, pwr::CR_DBP, true, RCC_DBP_TIMEOUT_VALUE)) return HAL_TIMEOUT;

    const std::uint32_t bdcr = hw::read(rcc::BDCR);
    const std::uint32_t current = bdcr & rcc::BDCR_RTCSEL;
    // An empty or equal selection skips the reset, which would also wipe the calendar and the
    // backup registers.
    if (current != 0 && current != sel) {
        // The selection is made once per backup domain: changing it takes a reset of the
        // domain, after which the oscillator settings are put back.
        const std::uint32_t keep = bdcr & ~(rcc::BDCR_RTCSEL | rcc::BDCR_LSERDY);
        hw::set(rcc::BDCR, rcc::BDCR_BDRST);
        hw::clear(rcc::BDCR, rcc::BDCR_BDRST);
        // Writing the saved bits restarts the LSE if it was on, so it has to become ready again.
        // RTCSEL is left out of them, since the new selection is written below.
        hw::write(rcc::BDCR, keep);
        if ((keep & rcc::BDCR_LSEON) &&
            !hal::wait_flag(rcc::BDCR, rcc::BDCR_LSERDY, true, RCC_LSE_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
    }
    // The divider is set before the HSE is selected, so that the RTC does not start on an old one.
    if (sel == RCC_RTCCLKSOURCE_HSE_DIVX) hw::modify(rcc::CFGR, rcc::CFGR_RTCPRE, pre);
    hw::modify(rcc::BDCR, rcc::BDCR_RTCSEL, sel);
    return HAL_OK;
}

// ---- RTC --------------------------------------------------------------------------------------

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc) {
    // Sets the format, output and dividers only. TR and DR are not written, so a calendar that is
    // already running keeps its time apart from the short stop in INIT mode.
    if (!is_rtc(hrtc) || !init_valid(hrtc->Init)) return HAL_ERROR;
    // The board hook runs only for a handle still in its reset state, not on a repeated init.
    if (hrtc->State == HAL_RTC_STATE_RESET) {
        hrtc->Lock = HAL_UNLOCKED;
        HAL_RTC_MspInit(hrtc);
    }
    hrtc->State = HAL_RTC_STATE_BUSY;

    unlock_registers();
    if (!enter_init_mode()) {
        lock_registers();
        hrtc->State = HAL_RTC_STATE_ERROR;
        return HAL_ERROR;
    }
    hw::modify(rtc::CR, rtc::CR_FMT | rtc::CR_OSEL | rtc::CR_POL,
               hrtc->Init.HourFormat | hrtc->Init.OutPut | hrtc->Init.OutPutPolarity);
    // Two writes, the synchronous divider first.
    hw::write(rtc::PRER, hrtc->Init.SynchPrediv << rtc::PRER_PREDIV_S_Pos);
    // Adds the second divider to the first without disturbing it. The RTC divides by (A + 1) x (S
    // + 1): 127 and 255 turn 32768 Hz into 1 Hz.
    hw::set(rtc::PRER, hrtc->Init.AsynchPrediv << rtc::PRER_PREDIV_A_Pos);
    exit_init_mode();
    if (!wait_for_synchro()) {
        lock_registers();
        hrtc->State = HAL_RTC_STATE_ERROR;
        return HAL_ERROR;
    }
    hw::modify(rtc::TAFCR, rtc::TAFCR_ALARMOUTTYPE, hrtc->Init.OutPutType);
    lock_registers();
    hrtc->State = HAL_RTC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* sTime,
                                  uint32_t Format) {
    if (!is_rtc(hrtc) || sTime == nullptr) return HAL_ERROR;
    if (Format != RTC_FORMAT_BIN && Format != RTC_FORMAT_BCD) return HAL_ERROR;
    // Checked before conversion, because 0x1A would convert to 20 and pass as an hour.
    if (Format == RTC_FORMAT_BCD &&
        !(bcd_valid(sTime->Hours) && bcd_valid(sTime->Minutes) && bcd_valid(sTime->Seconds))) {
        return HAL_ERROR;
    }
    const bool bin = Format == RTC_FORMAT_BIN;
    const std::uint32_t h = bin ? sTime->Hours : from_bcd(sTime->Hours);
    const std::uint32_t m = bin ? sTime->Minutes : from_bcd(sTime->Minutes);
    const std::uint32_t s = bin ? sTime->Seconds : from_bcd(sTime->Seconds);
    // The format comes from the hardware, not from the handle's Init, so the check fits what the
    // RTC will do with the hours.
    const bool h12 = (hw::read(rtc::CR) & rtc::CR_FMT) != 0;
    const bool hours_ok = h12 ? (h >= 1 && h <= 12 && (sTime->TimeFormat & ~kPmBit) == 0) : h <= 23;
    const bool dst_ok = sTime->DayLightSaving == RTC_DAYLIGHTSAVING_NONE ||
                        sTime->DayLightSaving == RTC_DAYLIGHTSAVING_ADD1H ||
                        sTime->DayLightSaving == RTC_DAYLIGHTSAVING_SUB1H;
    const bool store_ok = sTime->StoreOperation == RTC_STOREOPERATION_RESET ||
                          sTime->StoreOperation == RTC_STOREOPERATION_SET;
    if (!hours_ok || m > 59 || s > 59 || !dst_ok || !store_ok) return HAL_ERROR;
    if (!begin(hrtc)) return HAL_BUSY;
    // Changes the caller's record: in 24-hour format a PM mark is dropped so that it does not
    // reach TR.
    if (!h12) sTime->TimeFormat = RTC_HOURFORMAT12_AM;

    // 13:45:30 becomes 0x134530. The PM mark belongs to the hour byte and so shares its shift.
    const std::uint32_t tr = (to_bcd(h) << rtc::TR_HOURS_Pos) | (to_bcd(m) << rtc::TR_MINUTES_Pos) |
                             (to_bcd(s) << rtc::TR_SECONDS_Pos) |
                             (std::uint32_t{sTime->TimeFormat} << rtc::TR_HOURS_Pos);
    // BKP is cleared first, so that RTC_STOREOPERATION_RESET, which sets nothing, takes effect.
    return finish(hrtc, load_calendar(rtc::TR, tr & rtc::TR_RESERVED_MASK, rtc::CR_BKP,
                                      sTime->DayLightSaving | sTime->StoreOperation));
}

[[gnu::noinline]] HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* sDate,
                                                    uint32_t Format) {
    if (!is_rtc(hrtc) || sDate == nullptr) return HAL_ERROR;
    if (Format != RTC_FORMAT_BIN && Format != RTC_FORMAT_BCD) return HAL_ERROR;
    if (Format == RTC_FORMAT_BCD &&
        !(bcd_valid(sDate->Year) && bcd_valid(sDate->Month) && bcd_valid(sDate->Date))) {
        return HAL_ERROR;
    }
    const bool bin = Format == RTC_FORMAT_BIN;
    const std::uint32_t y = bin ? sDate->Year : from_bcd(sDate->Year);
    const std::uint32_t mo = bin ? sDate->Month : from_bcd(sDate->Month);
    const std::uint32_t d = bin ? sDate->Date : from_bcd(sDate->Date);
    const std::uint32_t wd = sDate->WeekDay;
    // The day is checked against 31 whatever the month, and the weekday is not compared with the
    // date; both are up to the caller.
    if (y > 99 || mo < 1 || mo > 12 || d < 1 || d > 31 || wd < RTC_WEEKDAY_MONDAY ||
        wd > RTC_WEEKDAY_SUNDAY) {
        return HAL_ERROR;
    }
    if (!begin(hrtc)) return HAL_BUSY;
    // The weekday is a single digit, the same in binary and BCD, so it is not converted.
    const std::uint32_t dr = (to_bcd(y) << rtc::DR_YEAR_Pos) | (to_bcd(mo) << rtc::DR_MONTH_Pos) |
                             (to_bcd(d) << rtc::DR_DATE_Pos) | (wd << rtc::DR_WDU_Pos);
    return finish(hrtc, load_calendar(rtc::DR, dr & rtc::DR_RESERVED_MASK, 0, 0));
}

HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* sTime,
                                  uint32_t Format) {
    if (!is_rtc(hrtc) || sTime == nullptr) return HAL_ERROR;
    if (Format != RTC_FORMAT_BIN && Format != RTC_FORMAT_BCD) return HAL_ERROR;
    // Reading SSR or TR freezes the shadow registers until DR is read, which keeps the three
    // consistent. Call HAL_RTC_GetDate after this, even if the date is not wanted, or later reads
    // return the old time.
    sTime->SubSeconds = hw::read(rtc::SSR) & rtc::SSR_SS;
    // SubSeconds counts down from this value: with 255 and 63 the fraction of the second is (255 -
    // 63) / 256 = 0.75.
    sTime->SecondFraction = hw::read(rtc::PRER) & rtc::PRER_PREDIV_S;
    const std::uint32_t tr = hw::read(rtc::TR) & rtc::TR_RESERVED_MASK;
    sTime->Hours = static_cast<std::uint8_t>((tr & rtc::TR_HOURS) >> rtc::TR_HOURS_Pos);
    sTime->Minutes = static_cast<std::uint8_t>((tr & rtc::TR_MINUTES) >> rtc::TR_MINUTES_Pos);
    sTime->Seconds = static_cast<std::uint8_t>((tr & rtc::TR_SECONDS) >> rtc::TR_SECONDS_Pos);
    sTime->TimeFormat = static_cast<std::uint8_t>((tr & rtc::TR_PM) >> rtc::TR_HOURS_Pos);
    if (Format == RTC_FORMAT_BIN) {
        sTime->Hours = from_bcd(sTime->Hours);
        sTime->Minutes = from_bcd(sTime->Minutes);
        sTime->Seconds = from_bcd(sTime->Seconds);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* sDate,
                                  uint32_t Format) {
    if (!is_rtc(hrtc) || sDate == nullptr) return HAL_ERROR;
    if (Format != RTC_FORMAT_BIN && Format != RTC_FORMAT_BCD) return HAL_ERROR;
    // This read releases the shadows frozen by HAL_RTC_GetTime.
    const std::uint32_t dr = hw::read(rtc::DR) & rtc::DR_RESERVED_MASK;
    sDate->Year = static_cast<std::uint8_t>((dr & rtc::DR_YEAR) >> rtc::DR_YEAR_Pos);
    sDate->Month = static_cast<std::uint8_t>((dr & rtc::DR_MONTH) >> rtc::DR_MONTH_Pos);
    sDate->Date = static_cast<std::uint8_t>((dr & rtc::DR_DATE) >> rtc::DR_DATE_Pos);
    sDate->WeekDay = static_cast<std::uint8_t>((dr & rtc::DR_WDU) >> rtc::DR_WDU_Pos);
    if (Format == RTC_FORMAT_BIN) {
        sDate->Year = from_bcd(sDate->Year);
        sDate->Month = from_bcd(sDate->Month);
        sDate->Date = from_bcd(sDate->Date);
    }
    return HAL_OK;
}

// Out of line, so that its waits and their time-out paths stay apart from the start-up's.
[[gnu::noinline]] HAL_StatusTypeDef HAL_RTCEx_SetWakeUpTimer_IT(RTC_HandleTypeDef* hrtc,
                                                                uint32_t WakeUpCounter,
                                                                uint32_t WakeUpClock) {
    if (!is_rtc(hrtc) || WakeUpCounter > rtc::WUTR_WUT ||
        WakeUpClock > (rtc::CR_WUCKSEL >> rtc::CR_WUCKSEL_Pos)) {
        return HAL_ERROR;
    }
    if (!begin(hrtc)) return HAL_BUSY;
    unlock_registers();
    // WUTWF still shows the disabled state for 2 RTCCLK after an enable.
    if ((hw::read(rtc::CR) & rtc::CR_WUTE) &&
        !hal::wait_flag(rtc::ISR, rtc::ISR_WUTWF, false, RTC_TIMEOUT_VALUE)) {
        lock_registers();
        return finish(hrtc, HAL_TIMEOUT);
    }
    // The reload value and clock can be changed only with the timer off and WUTWF set, so both
    // come after this wait.
    hw::clear(rtc::CR, rtc::CR_WUTE);
    if (!hal::wait_flag(rtc::ISR, rtc::ISR_WUTWF, true, RTC_TIMEOUT_VALUE)) {
        lock_registers();
        return finish(hrtc, HAL_TIMEOUT);
    }
    // A flag left from an earlier run would raise the interrupt as soon as it is enabled.
    clear_isr_flags(rtc::ISR_WUTF);
    // The period is one tick longer than the counter: 9 at a 1 Hz clock wakes every 10 s.
    hw::write(rtc::WUTR, WakeUpCounter);
    hw::modify(rtc::CR, rtc::CR_WUCKSEL, WakeUpClock << rtc::CR_WUCKSEL_Pos);
    hw::set(exti::IMR, exti::IMR_MR22);
    hw::set(exti::RTSR, exti::RTSR_TR22);
    // Enabled last, with the period, clock and EXTI line already in place.
    hw::set(rtc::CR, rtc::CR_WUTIE | rtc::CR_WUTE);
    lock_registers();
    return finish(hrtc, HAL_OK);
}

void HAL_RTCEx_WakeUpTimerIRQHandler(RTC_HandleTypeDef* hrtc) {
    if (hw::read(rtc::ISR) & rtc::ISR_WUTF) {
        HAL_RTCEx_WakeUpTimerEventCallback(hrtc);
        // WUTF is in the part of ISR without write protection, so no unlock is needed here.
        clear_isr_flags(rtc::ISR_WUTF);
    }
    // The bit clears on a written 1 and the zeros leave other lines pending. It comes after WUTF,
    // the source of the line.
    hw::write(exti::PR, exti::PR_PR22);
    if (hrtc != nullptr) hrtc->State = HAL_RTC_STATE_READY;
}

// Empty defaults that let the program link; a definition of the same name elsewhere replaces them.
__attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_RTC_MspDeInit(RTC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_RTCEx_WakeUpTimerEventCallback(RTC_HandleTypeDef*) {}
