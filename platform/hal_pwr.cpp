/*
 * Puts the regulator into over-drive in two steps, each waited for under the same time-out; a step
 * that times out returns at once with the bits already set left on.
 */
#include "hal_pwr.h"

#include "hal_wait.hpp"
#include "hw.hpp"
#include "regs/pwr.hpp"
#include "regs/rcc.hpp"

HAL_StatusTypeDef HAL_PWREx_EnableOverDrive(void) {
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    (void)hw::read(rcc::APB1ENR);
    // The regulator first gets ready for over-drive, then switches to it.
    hw::set(pwr::CR, pwr::CR_ODEN);
    if (!hal::wait_flag(pwr::CSR, pwr::CSR_ODRDY, true, PWR_OVERDRIVE_TIMEOUT_VALUE))
        return HAL_TIMEOUT;
    hw::set(pwr::CR, pwr::CR_ODSWEN);
    if (!hal::wait_flag(pwr::CSR, pwr::CSR_ODSWRDY, true, PWR_OVERDRIVE_TIMEOUT_VALUE))
        return HAL_TIMEOUT;
    return HAL_OK;
}
