// GPIO operations of our HAL subset: pin set-up at register level and output writes.
#pragma once

#include <cstdint>

#include "hal_def.h"
#include "regs/gpio.hpp"

// A port's handle is the address of its register block. The type has no members on
// purpose: every access goes through hw:: by address, never through the pointer.
struct GPIO_TypeDef;

#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOD_BASE))
#define GPIOE (reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOE_BASE))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOF_BASE))
#define GPIOG (reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOG_BASE))
#define GPIOH (reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOH_BASE))

// Pin settings record.
typedef struct {
    uint32_t Pin;        // mask, bit n selects pin n
    uint32_t Mode;       // GPIO_MODE_*
    uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
    uint32_t Speed;      // GPIO_SPEED_FREQ_*; outputs and alternate functions only
    uint32_t Alternate;  // 0..15; alternate-function modes only
} GPIO_InitTypeDef;

typedef enum {
    GPIO_PIN_RESET = 0,
    GPIO_PIN_SET = 1,
} GPIO_PinState;

#define GPIO_PIN_0 0x0001U
#define GPIO_PIN_1 0x0002U
#define GPIO_PIN_2 0x0004U
#define GPIO_PIN_3 0x0008U
#define GPIO_PIN_4 0x0010U
#define GPIO_PIN_5 0x0020U
#define GPIO_PIN_6 0x0040U
#define GPIO_PIN_7 0x0080U
#define GPIO_PIN_8 0x0100U
#define GPIO_PIN_9 0x0200U
#define GPIO_PIN_10 0x0400U
#define GPIO_PIN_11 0x0800U
#define GPIO_PIN_12 0x1000U
#define GPIO_PIN_13 0x2000U
#define GPIO_PIN_14 0x4000U
#define GPIO_PIN_15 0x8000U
#define GPIO_PIN_All 0xFFFFU

// Mode: bits 1:0 are the MODER value, bit 4 selects open-drain.
#define GPIO_MODE_INPUT 0x00U
#define GPIO_MODE_OUTPUT_PP 0x01U
#define GPIO_MODE_AF_PP 0x02U
#define GPIO_MODE_ANALOG 0x03U
#define GPIO_MODE_OUTPUT_OD 0x11U
#define GPIO_MODE_AF_OD 0x12U

#define GPIO_NOPULL 0x00U
#define GPIO_PULLUP 0x01U
#define GPIO_PULLDOWN 0x02U

#define GPIO_SPEED_FREQ_LOW 0x00U
#define GPIO_SPEED_FREQ_MEDIUM 0x01U
#define GPIO_SPEED_FREQ_HIGH 0x02U
#define GPIO_SPEED_FREQ_VERY_HIGH 0x03U

#define GPIO_AF0_SYSTEM 0x00U
#define GPIO_AF7_USART2 0x07U

// Configures every pin named in the record's mask. A record with a mode, pull, speed or
// alternate function outside the values above changes nothing: written as it stands it
// would spill into the neighbouring pins' fields.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_Init);
// Returns the pins to their reset configuration and their output latch to 0.
void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
