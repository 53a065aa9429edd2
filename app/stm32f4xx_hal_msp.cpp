#include "stm32f4xx_hal_msp.h"

#include "hal.h"
#include "hw.hpp"
#include "regs/rcc.hpp"

extern "C" void HAL_MspInit(void) {
    hw::set(rcc::APB2ENR, rcc::APB2ENR_SYSCFGEN);
    (void)hw::read(rcc::APB2ENR);
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    (void)hw::read(rcc::APB1ENR);
}
