#include "hal_gpio.h"

#include "hw.hpp"

namespace {

constexpr std::uint32_t kModeModer = 0x03U;
constexpr std::uint32_t kModeOpenDrain = 0x10U;
constexpr std::uint32_t kPinMask = GPIO_PIN_All;

hw::addr_t base_of(GPIO_TypeDef* port) {
    return static_cast<hw::addr_t>(reinterpret_cast<std::uintptr_t>(port));
}

bool valid(const GPIO_InitTypeDef& init) {
    const std::uint32_t moder = init.Mode & kModeModer;
    const bool od = (init.Mode & kModeOpenDrain) != 0;
    if ((init.Mode & ~(kModeModer | kModeOpenDrain)) != 0) return false;
    if (od && moder != gpio::MODER_OUTPUT && moder != gpio::MODER_AF) return false;
    return init.Pull <= GPIO_PULLDOWN && init.Speed <= GPIO_SPEED_FREQ_VERY_HIGH &&
           init.Alternate <= gpio::AF_MAX;
}

struct ResetValues {
    std::uint32_t moder;
    std::uint32_t ospeedr;
    std::uint32_t pupdr;
};

ResetValues reset_values(hw::addr_t base) {
    if (base == gpio::GPIOA_BASE) {
        return {gpio::MODER_RESET_A, gpio::OSPEEDR_RESET_A, gpio::PUPDR_RESET_A};
    }
    if (base == gpio::GPIOB_BASE) {
        return {gpio::MODER_RESET_B, gpio::OSPEEDR_RESET_B, gpio::PUPDR_RESET_B};
    }
    return {0, 0, 0};
}

}  // namespace

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_Init) {
    if (!valid(*GPIO_Init)) return;
    const hw::addr_t base = base_of(GPIOx);
    const std::uint32_t moder = GPIO_Init->Mode & kModeModer;
    const bool drives = moder == gpio::MODER_OUTPUT || moder == gpio::MODER_AF;
    const std::uint32_t otype =
        (GPIO_Init->Mode & kModeOpenDrain) != 0 ? gpio::OTYPER_OD : gpio::OTYPER_PP;

    for (unsigned pin = 0; pin < gpio::PINS; ++pin) {
        if ((GPIO_Init->Pin & (1U << pin)) == 0) continue;
        const std::uint32_t pos2 = gpio::field2_pos(pin);
        if (drives) {
            hw::modify(base + gpio::OSPEEDR, gpio::FIELD2 << pos2, GPIO_Init->Speed << pos2);
            hw::modify(base + gpio::OTYPER, 1U << pin, otype << pin);
        }
        // An analog pin has its pull resistors cut off.
        const std::uint32_t pull = moder == gpio::MODER_ANALOG ? GPIO_NOPULL : GPIO_Init->Pull;
        hw::modify(base + gpio::PUPDR, gpio::FIELD2 << pos2, pull << pos2);
        if (moder == gpio::MODER_AF) {
            // The function is chosen before the pin is handed to it, so the pin never
            // drives the wrong peripheral's signal.
            const std::uint32_t pos4 = gpio::afr_pos(pin);
            hw::modify(base + gpio::afr_reg(pin), gpio::AFR_FIELD << pos4,
                       GPIO_Init->Alternate << pos4);
        }
        hw::modify(base + gpio::MODER, gpio::FIELD2 << pos2, moder << pos2);
    }
}

void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin) {
    const hw::addr_t base = base_of(GPIOx);
    const ResetValues rv = reset_values(base);
    for (unsigned pin = 0; pin < gpio::PINS; ++pin) {
        if ((GPIO_Pin & (1U << pin)) == 0) continue;
        const std::uint32_t field2 = gpio::FIELD2 << gpio::field2_pos(pin);
        // Mode first: the pin stops driving before anything else about it changes.
        hw::modify(base + gpio::MODER, field2, rv.moder & field2);
        const std::uint32_t field4 = gpio::AFR_FIELD << gpio::afr_pos(pin);
        hw::clear(base + gpio::afr_reg(pin), field4);
        hw::modify(base + gpio::PUPDR, field2, rv.pupdr & field2);
        hw::modify(base + gpio::OSPEEDR, field2, rv.ospeedr & field2);
        hw::clear(base + gpio::OTYPER, 1U << pin);
    }
    if ((GPIO_Pin & kPinMask) != 0) {
        hw::write(base + gpio::BSRR, (GPIO_Pin & kPinMask) << gpio::BSRR_BR_Pos);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    return (hw::read(base_of(GPIOx) + gpio::IDR) & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    // BSRR sets or clears in one write: no read-modify-write of ODR that an interrupt
    // changing another pin of the port could undo.
    const std::uint32_t pins = GPIO_Pin;
    hw::write(base_of(GPIOx) + gpio::BSRR,
              PinState != GPIO_PIN_RESET ? pins : pins << gpio::BSRR_BR_Pos);
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
    const hw::addr_t base = base_of(GPIOx);
    const std::uint32_t odr = hw::read(base + gpio::ODR);
    const std::uint32_t pins = GPIO_Pin;
    hw::write(base + gpio::BSRR, ((odr & pins) << gpio::BSRR_BR_Pos) | (~odr & pins));
}
