#include "H_F4_GPIO.h"

#include "hw.hpp"
#include "regs/rcc.hpp"

namespace {

constexpr uint32_t kPortAPins = 0x9FFF;  // PA13 SWDIO and PA14 SWCLK stay with the debugger
constexpr uint32_t kAllPins = GPIO_PIN_All;

void clock_on(uint32_t enable_bit) {
    hw::set(rcc::AHB1ENR, enable_bit);
    (void)hw::read(rcc::AHB1ENR);
}

}  // namespace

// Kept out of line: inlined at each caller, its port chain and settings record are repeated.
[[gnu::noinline]] void InitializeGPIO_TypeDef(GPIO_TypeDef* port, uint32_t pin_mask, uint32_t mode,
                                              uint32_t pull, uint32_t speed) {
    if (port == GPIOA) {
        clock_on(rcc::AHB1ENR_GPIOAEN);
    } else if (port == GPIOB) {
        clock_on(rcc::AHB1ENR_GPIOBEN);
    } else if (port == GPIOC) {
        clock_on(rcc::AHB1ENR_GPIOCEN);
    } else if (port == GPIOD) {
        clock_on(rcc::AHB1ENR_GPIODEN);
    } else if (port == GPIOE) {
        clock_on(rcc::AHB1ENR_GPIOEEN);
    }
    GPIO_InitTypeDef init = {};
    init.Pin = pin_mask;
    init.Mode = mode;
    init.Pull = pull;
    init.Speed = speed;
    HAL_GPIO_Init(port, &init);
}

void Initialize_GPIOs_All(uint32_t mode, uint32_t pull, uint32_t speed) {
    GPIO_InitTypeDef init = {};
    init.Pin = kPortAPins;
    init.Mode = mode;
    init.Pull = pull;
    init.Speed = speed;
    HAL_GPIO_Init(GPIOA, &init);
    init.Pin = kAllPins;
    HAL_GPIO_Init(GPIOB, &init);
    HAL_GPIO_Init(GPIOC, &init);
    HAL_GPIO_Init(GPIOD, &init);
    HAL_GPIO_Init(GPIOE, &init);
}

void Init_GPIOs(void) {
    clock_on(rcc::AHB1ENR_GPIOAEN);
    clock_on(rcc::AHB1ENR_GPIOBEN);
    clock_on(rcc::AHB1ENR_GPIOCEN);
    clock_on(rcc::AHB1ENR_GPIODEN);
    clock_on(rcc::AHB1ENR_GPIOEEN);
    clock_on(rcc::AHB1ENR_GPIOHEN);
    Initialize_GPIOs_All(GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_HIGH);
}
