/*
 * Starts and stops the oscillators and the PLL, switches the system clock and its bus dividers,
 * and works out the resulting frequencies from the registers. HAL_RCC_OscConfig comes first, since
 * HAL_RCC_ClockConfig refuses a source whose ready flag is down. What is in use is read back from
 * CFGR and PLLCFGR, and a source that clocks the system is not stopped. The getters build on each
 * other, from SYSCLK through HCLK to the APB clocks.
 */
#include "hal_rcc.h"

#include "hal_cortex.h"
#include "hal_wait.hpp"
#include "hw.hpp"
#include "regs/flash.hpp"
#include "regs/pwr.hpp"
#include "regs/rcc.hpp"

namespace {

// The getters compute from these two figures and measure nothing, so kHseHz must match the clock
// the board supplies.
constexpr uint32_t kHsiHz = 16000000;
constexpr uint32_t kHseHz = 8000000;

// SWS reports the source really in use, while SW holds only the request.
uint32_t sysclk_source() {
    return (hw::read(rcc::CFGR) & rcc::CFGR_SWS) >> rcc::CFGR_SWS_Pos;
}

bool pll_feeds_sysclk() {
    const uint32_t s = sysclk_source();
    return s == rcc::CFGR_SW_PLLP || s == rcc::CFGR_SW_PLLR;
}

// AHB prescaler code -> shift.
uint32_t ahb_shift(uint32_t hpre) {
    // The table has no 5 because there is no division by 32: code 11 gives 4 (by 16), code 12
    // gives 6 (by 64). The code must be a 4-bit one, or the index leaves the table.
    if (hpre < 8) return 0;
    constexpr uint8_t shifts[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    return shifts[hpre - 8];
}
uint32_t apb_shift(uint32_t ppre) {
    // Codes 4 to 7 divide by 2, 4, 8 and 16; code 5 gives a shift of 2.
    return ppre < 4 ? 0 : ppre - 3;
}

HAL_StatusTypeDef config_hsi(const RCC_OscInitTypeDef& o) {
    // The HSI is also in use when the PLL clocks the system and takes its input from it, which
    // PLLSRC shows by being clear.
    const bool in_use = sysclk_source() == rcc::CFGR_SW_HSI ||
                        (pll_feeds_sysclk() && !(hw::read(rcc::PLLCFGR) & rcc::PLLCFGR_PLLSRC));
    const uint32_t trim = (o.HSICalibrationValue << rcc::CR_HSITRIM_Pos) & rcc::CR_HSITRIM;
    if (in_use) {
        // The HSI cannot stop while it clocks the system; only the trim may change.
        if (o.HSIState == RCC_HSI_OFF) return HAL_ERROR;
        hw::modify(rcc::CR, rcc::CR_HSITRIM, trim);
        return HAL_OK;
    }
    if (o.HSIState == RCC_HSI_OFF) {
        hw::clear(rcc::CR, rcc::CR_HSION);
        return hal::wait_flag(rcc::CR, rcc::CR_HSIRDY, false, HSI_TIMEOUT_VALUE) ? HAL_OK
                                                                                 : HAL_TIMEOUT;
    }
    hw::set(rcc::CR, rcc::CR_HSION);
    if (!hal::wait_flag(rcc::CR, rcc::CR_HSIRDY, true, HSI_TIMEOUT_VALUE)) return HAL_TIMEOUT;
    hw::modify(rcc::CR, rcc::CR_HSITRIM, trim);
    return HAL_OK;
}

HAL_StatusTypeDef config_hse(const RCC_OscInitTypeDef& o) {
    // While the HSE clocks the system, directly or through the PLL, on and bypass succeed with
    // nothing written and off is refused.
    if (sysclk_source() == rcc::CFGR_SW_HSE ||
        (pll_feeds_sysclk() && (hw::read(rcc::PLLCFGR) & rcc::PLLCFGR_PLLSRC))) {
        return o.HSEState == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
    }
    // HSEBYP can be changed only with the oscillator stopped, so the stop is waited for before the
    // mode is chosen.
    hw::clear(rcc::CR, rcc::CR_HSEON);
    if (!hal::wait_flag(rcc::CR, rcc::CR_HSERDY, false, HSE_TIMEOUT_VALUE)) return HAL_TIMEOUT;
    if (o.HSEState == RCC_HSE_OFF) return HAL_OK;
    hw::clear(rcc::CR, rcc::CR_HSEBYP);
    if (o.HSEState == RCC_HSE_BYPASS) hw::set(rcc::CR, rcc::CR_HSEBYP);
    hw::set(rcc::CR, rcc::CR_HSEON);
    return hal::wait_flag(rcc::CR, rcc::CR_HSERDY, true, HSE_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef config_lse(const RCC_OscInitTypeDef& o) {
    // The LSE lives in the backup domain: PWR clock on and write access (DBP) first.
    bool pwr_enabled_here = false;
    if (!(hw::read(rcc::APB1ENR) & rcc::APB1ENR_PWREN)) {
        hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
        (void)hw::read(rcc::APB1ENR);
        pwr_enabled_here = true;
    }
    if (!(hw::read(pwr::CR) & pwr::CR_DBP)) {
        hw::set(pwr::CR, pwr::CR_DBP);
        if (!hal::wait_flag(pwr::CR, pwr::CR_DBP, true, RCC_DBP_TIMEOUT_VALUE)) return HAL_TIMEOUT;
    }
    // From here a time-out is only noted, so that the PWR clock is still put back as it was found.
    HAL_StatusTypeDef st = HAL_OK;
    if (o.LSEState == RCC_LSE_OFF) {
        hw::clear(rcc::BDCR, rcc::BDCR_LSEON);
        if (!hal::wait_flag(rcc::BDCR, rcc::BDCR_LSERDY, false, RCC_LSE_TIMEOUT_VALUE))
            st = HAL_TIMEOUT;
    } else {
        if (o.LSEState == RCC_LSE_BYPASS) {
            hw::set(rcc::BDCR, rcc::BDCR_LSEBYP);
        }
        hw::set(rcc::BDCR, rcc::BDCR_LSEON);
        if (!hal::wait_flag(rcc::BDCR, rcc::BDCR_LSERDY, true, RCC_LSE_TIMEOUT_VALUE))
            st = HAL_TIMEOUT;
    }
    if (pwr_enabled_here) hw::clear(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    return st;
}

HAL_StatusTypeDef config_lsi(const RCC_OscInitTypeDef& o) {
    if (o.LSIState == RCC_LSI_OFF) {
        hw::clear(rcc::CSR, rcc::CSR_LSION);
        return hal::wait_flag(rcc::CSR, rcc::CSR_LSIRDY, false, LSI_TIMEOUT_VALUE) ? HAL_OK
                                                                                   : HAL_TIMEOUT;
    }
    hw::set(rcc::CSR, rcc::CSR_LSION);
    return hal::wait_flag(rcc::CSR, rcc::CSR_LSIRDY, true, LSI_TIMEOUT_VALUE) ? HAL_OK
                                                                              : HAL_TIMEOUT;
}

// The PLL helpers take their settings by value: a reference lets the caller's parameter
// block escape, and its constant fields could no longer be folded into the firmware's one
// clock set-up (a third of its code).
bool pll_params_valid(RCC_PLLInitTypeDef p) {
    // This also protects pllcfgr_value: a P of 0 would make (P >> 1) - 1 wrap to a huge number.
    // Each factor is checked by itself, not the frequencies they lead to.
    const bool p_ok = p.PLLP == 2 || p.PLLP == 4 || p.PLLP == 6 || p.PLLP == 8;
    return p.PLLM >= 2 && p.PLLM <= 63 && p.PLLN >= 50 && p.PLLN <= 432 && p_ok && p.PLLQ >= 2 &&
           p.PLLQ <= 15 && p.PLLR >= 2 && p.PLLR <= 7 &&
           (p.PLLSource == RCC_PLLSOURCE_HSI || p.PLLSource == RCC_PLLSOURCE_HSE);
}

// P is stored as a code, so 2, 4, 6 and 8 become 0, 1, 2 and 3. PLLSource is already the register
// bit in place and goes in unshifted.
uint32_t pllcfgr_value(RCC_PLLInitTypeDef p) {
    return (p.PLLM << rcc::PLLCFGR_PLLM_Pos) | (p.PLLN << rcc::PLLCFGR_PLLN_Pos) |
           (((p.PLLP >> 1) - 1) << rcc::PLLCFGR_PLLP_Pos) | p.PLLSource |
           (p.PLLQ << rcc::PLLCFGR_PLLQ_Pos) | (p.PLLR << rcc::PLLCFGR_PLLR_Pos);
}

HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& p) {
    if (p.PLLState == RCC_PLL_NONE) return HAL_OK;
    if (pll_feeds_sysclk()) {
        // A running system clock's PLL is not reprogrammed; accept only what it already is.
        if (p.PLLState == RCC_PLL_OFF) return HAL_ERROR;
        // The whole register is compared, so a different Q or R is refused too.
        return hw::read(rcc::PLLCFGR) == pllcfgr_value(p) ? HAL_OK : HAL_ERROR;
    }
    // The factors can be written only while the PLL is off, hence stop, wait, write, start. They
    // are checked after the stop, so a refused set leaves the PLL off.
    hw::clear(rcc::CR, rcc::CR_PLLON);
    if (!hal::wait_flag(rcc::CR, rcc::CR_PLLRDY, false, PLL_TIMEOUT_VALUE)) return HAL_TIMEOUT;
    if (p.PLLState == RCC_PLL_OFF) return HAL_OK;
    if (!pll_params_valid(p)) return HAL_ERROR;
    hw::write(rcc::PLLCFGR, pllcfgr_value(p));
    hw::set(rcc::CR, rcc::CR_PLLON);
    return hal::wait_flag(rcc::CR, rcc::CR_PLLRDY, true, PLL_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
}

}  // namespace

// Stops at the first failure, with the earlier oscillators already changed. The PLL comes last
// because its input must be running by then; it has no flag, and PLLState alone decides whether it
// is touched.
HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* o) {
    if (o == nullptr) return HAL_ERROR;
    HAL_StatusTypeDef st;
    if (o->OscillatorType & RCC_OSCILLATORTYPE_HSE) {
        if ((st = config_hse(*o)) != HAL_OK) return st;
    }
    if (o->OscillatorType & RCC_OSCILLATORTYPE_HSI) {
        if ((st = config_hsi(*o)) != HAL_OK) return st;
    }
    if (o->OscillatorType & RCC_OSCILLATORTYPE_LSI) {
        if ((st = config_lsi(*o)) != HAL_OK) return st;
    }
    if (o->OscillatorType & RCC_OSCILLATORTYPE_LSE) {
        if ((st = config_lse(*o)) != HAL_OK) return st;
    }
    return config_pll(o->PLL);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* c, uint32_t FLatency) {
    if (c == nullptr || FLatency > 15) return HAL_ERROR;

    // More wait states before the clock goes up.
    if (FLatency > (hw::read(flash::ACR) & flash::ACR_LATENCY)) {
        hw::modify(flash::ACR, flash::ACR_LATENCY, FLatency);
        if ((hw::read(flash::ACR) & flash::ACR_LATENCY) != FLatency) return HAL_ERROR;
    }

    if (c->ClockType & RCC_CLOCKTYPE_HCLK) {
        // Slowest APB clocks while HCLK changes, so neither bus is over its limit.
        if (c->ClockType & RCC_CLOCKTYPE_PCLK1) {
            hw::modify(rcc::CFGR, rcc::CFGR_PPRE1, RCC_HCLK_DIV16);
        }
        if (c->ClockType & RCC_CLOCKTYPE_PCLK2) {
            // PPRE2 lies three bits above PPRE1: 0x1C00 << 3 is 0xE000.
            hw::modify(rcc::CFGR, rcc::CFGR_PPRE2, RCC_HCLK_DIV16 << 3);
        }
        hw::modify(rcc::CFGR, rcc::CFGR_HPRE, c->AHBCLKDivider & rcc::CFGR_HPRE);
    }

    if (c->ClockType & RCC_CLOCKTYPE_SYSCLK) {
        const uint32_t src = c->SYSCLKSource & rcc::CFGR_SW;
        uint32_t ready = rcc::CR_HSIRDY;
        if (src == RCC_SYSCLKSOURCE_HSE) ready = rcc::CR_HSERDY;
        if (src == RCC_SYSCLKSOURCE_PLLCLK || src == RCC_SYSCLKSOURCE_PLLRCLK)
            ready = rcc::CR_PLLRDY;
        if (!(hw::read(rcc::CR) & ready)) return HAL_ERROR;
        hw::modify(rcc::CFGR, rcc::CFGR_SW, src);
        // Unsigned subtraction keeps the elapsed time right when the tick wraps: from 0xFFFFFFFE
        // to 3 is 5.
        const uint32_t start = HAL_GetTick();
        while (sysclk_source() != src) {
            if (HAL_GetTick() - start > CLOCKSWITCH_TIMEOUT_VALUE) {
                // The switch may have finished between the loop's test and the time-out test, for
                // instance during a long interrupt, so look once more before giving up.
                if (sysclk_source() == src) break;
                return HAL_TIMEOUT;
            }
        }
    }

    // Fewer wait states only once the clock has come down.
    if (FLatency < (hw::read(flash::ACR) & flash::ACR_LATENCY)) {
        hw::modify(flash::ACR, flash::ACR_LATENCY, FLatency);
        if ((hw::read(flash::ACR) & flash::ACR_LATENCY) != FLatency) return HAL_ERROR;
    }

    if (c->ClockType & RCC_CLOCKTYPE_PCLK1) {
        hw::modify(rcc::CFGR, rcc::CFGR_PPRE1, c->APB1CLKDivider & rcc::CFGR_PPRE1);
    }
    if (c->ClockType & RCC_CLOCKTYPE_PCLK2) {
        hw::modify(rcc::CFGR, rcc::CFGR_PPRE2, (c->APB2CLKDivider << 3) & rcc::CFGR_PPRE2);
    }

    // The new HCLK is published before the tick is set up again; the tick's status becomes the
    // result of the whole call.
    SystemCoreClock = HAL_RCC_GetHCLKFreq();
    return HAL_InitTick(uwTickPrio);
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    switch (sysclk_source()) {
        case rcc::CFGR_SW_HSI:
            return kHsiHz;
        case rcc::CFGR_SW_HSE:
            return kHseHz;
        default: {
            const uint32_t cfg = hw::read(rcc::PLLCFGR);
            const uint32_t m = (cfg & rcc::PLLCFGR_PLLM) >> rcc::PLLCFGR_PLLM_Pos;
            const uint32_t n = (cfg & rcc::PLLCFGR_PLLN) >> rcc::PLLCFGR_PLLN_Pos;
            const uint32_t src = (cfg & rcc::PLLCFGR_PLLSRC) ? kHseHz : kHsiHz;
            // M below 2 is illegal on this part and refused. From 2 up the VCO fits 32 bits
            // (16 MHz / 2 x 511 at most), so no 64-bit division is needed.
            if (m < 2) return 0;
            // With 8 MHz, M = 4 and N = 180 the VCO is 360 MHz, and P code 0 (by 2) then gives 180
            // MHz. Dividing first truncates: 16 MHz / 6 counts as 2666666 Hz.
            const uint32_t vco = src / m * n;
            if (sysclk_source() == rcc::CFGR_SW_PLLP) {
                const uint32_t p = (((cfg & rcc::PLLCFGR_PLLP) >> rcc::PLLCFGR_PLLP_Pos) + 1) * 2;
                return vco / p;
            }
            const uint32_t r = (cfg & rcc::PLLCFGR_PLLR) >> rcc::PLLCFGR_PLLR_Pos;
            // A 0 for unusable PLL settings passes through the HCLK and PCLK getters as 0, so
            // check before dividing by a frequency.
            return r < 2 ? 0 : vco / r;
        }
    }
}

uint32_t HAL_RCC_GetHCLKFreq(void) {
    const uint32_t hpre = (hw::read(rcc::CFGR) & rcc::CFGR_HPRE) >> rcc::CFGR_HPRE_Pos;
    return HAL_RCC_GetSysClockFreq() >> ahb_shift(hpre);
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    const uint32_t ppre = (hw::read(rcc::CFGR) & rcc::CFGR_PPRE1) >> rcc::CFGR_PPRE1_Pos;
    // Both prescalers apply: 180 MHz SYSCLK with HPRE code 0 and PPRE1 code 5 gives 180 >> 2 = 45
    // MHz.
    return HAL_RCC_GetHCLKFreq() >> apb_shift(ppre);
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
    const uint32_t ppre = (hw::read(rcc::CFGR) & rcc::CFGR_PPRE2) >> rcc::CFGR_PPRE2_Pos;
    return HAL_RCC_GetHCLKFreq() >> apb_shift(ppre);
}
