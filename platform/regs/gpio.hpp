// General-purpose I/O ports (RM0390 section 7). One register block per port, 0x400 apart.
#pragma once

#include <cstdint>

namespace gpio {

inline constexpr std::uint32_t GPIOA_BASE = 0x40020000;
inline constexpr std::uint32_t GPIOB_BASE = 0x40020400;
inline constexpr std::uint32_t GPIOC_BASE = 0x40020800;
inline constexpr std::uint32_t GPIOD_BASE = 0x40020C00;
inline constexpr std::uint32_t GPIOE_BASE = 0x40021000;
inline constexpr std::uint32_t GPIOF_BASE = 0x40021400;
inline constexpr std::uint32_t GPIOG_BASE = 0x40021800;
inline constexpr std::uint32_t GPIOH_BASE = 0x40021C00;

inline constexpr unsigned PINS = 16;

// Register offsets within a port's block.
inline constexpr std::uint32_t MODER = 0x00;
inline constexpr std::uint32_t OTYPER = 0x04;
inline constexpr std::uint32_t OSPEEDR = 0x08;
inline constexpr std::uint32_t PUPDR = 0x0C;
inline constexpr std::uint32_t IDR = 0x10;
inline constexpr std::uint32_t ODR = 0x14;
inline constexpr std::uint32_t BSRR = 0x18;
inline constexpr std::uint32_t LCKR = 0x1C;
inline constexpr std::uint32_t AFRL = 0x20;
inline constexpr std::uint32_t AFRH = 0x24;

// MODER, OSPEEDR, PUPDR: two bits per pin.
inline constexpr std::uint32_t FIELD2 = 0x3u;
constexpr std::uint32_t field2_pos(unsigned pin) {
    return 2 * pin;
}
inline constexpr std::uint32_t MODER_INPUT = 0x0u;
inline constexpr std::uint32_t MODER_OUTPUT = 0x1u;
inline constexpr std::uint32_t MODER_AF = 0x2u;
inline constexpr std::uint32_t MODER_ANALOG = 0x3u;
inline constexpr std::uint32_t OSPEEDR_LOW = 0x0u;
inline constexpr std::uint32_t OSPEEDR_MEDIUM = 0x1u;
inline constexpr std::uint32_t OSPEEDR_FAST = 0x2u;
inline constexpr std::uint32_t OSPEEDR_HIGH = 0x3u;
inline constexpr std::uint32_t PUPDR_NONE = 0x0u;
inline constexpr std::uint32_t PUPDR_UP = 0x1u;
inline constexpr std::uint32_t PUPDR_DOWN = 0x2u;

// OTYPER: one bit per pin.
inline constexpr std::uint32_t OTYPER_PP = 0x0u;
inline constexpr std::uint32_t OTYPER_OD = 0x1u;

// AFRL (pins 0-7) and AFRH (pins 8-15): four bits per pin.
inline constexpr std::uint32_t AFR_FIELD = 0xFu;
inline constexpr unsigned AFR_PINS_PER_REG = 8;
constexpr std::uint32_t afr_reg(unsigned pin) {
    return pin < AFR_PINS_PER_REG ? AFRL : AFRH;
}
constexpr std::uint32_t afr_pos(unsigned pin) {
    return 4 * (pin % AFR_PINS_PER_REG);
}
inline constexpr std::uint32_t AF_MAX = 15;

// BSRR: BS in 15:0, BR in 31:16; set wins when both are written.
inline constexpr std::uint32_t BSRR_BR_Pos = 16;

// Reset values that are not zero: the serial-wire and JTAG pins of ports A and B come out
// of reset in AF0 with their pulls and speeds. GPIOA_OSPEEDR follows the reference manual
// (very high speed on PA13); the SVD's 0 disagrees, and nothing here relies on either.
inline constexpr std::uint32_t MODER_RESET_A = 0xA8000000;
inline constexpr std::uint32_t MODER_RESET_B = 0x00000280;
inline constexpr std::uint32_t OSPEEDR_RESET_A = 0x0C000000;
inline constexpr std::uint32_t OSPEEDR_RESET_B = 0x000000C0;
inline constexpr std::uint32_t PUPDR_RESET_A = 0x64000000;
inline constexpr std::uint32_t PUPDR_RESET_B = 0x00000100;

}  // namespace gpio
