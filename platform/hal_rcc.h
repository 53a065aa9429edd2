// Oscillators, PLL and bus clocks of our HAL subset.
#pragma once

#include <cstdint>

#include "hal_def.h"

// Oscillators to configure (flags).
#define RCC_OSCILLATORTYPE_NONE 0x00000000U
// Each flag gates one step of HAL_RCC_OscConfig; the PLL has none and goes by PLLState.
#define RCC_OSCILLATORTYPE_HSE 0x00000001U
#define RCC_OSCILLATORTYPE_HSI 0x00000002U
#define RCC_OSCILLATORTYPE_LSE 0x00000004U
#define RCC_OSCILLATORTYPE_LSI 0x00000008U

// The oscillator states are codes that the driver compares, not register values.
#define RCC_HSE_OFF 0x00000000U
#define RCC_HSE_ON 0x00000001U
#define RCC_HSE_BYPASS 0x00000005U
#define RCC_LSE_OFF 0x00000000U
#define RCC_LSE_ON 0x00000001U
#define RCC_LSE_BYPASS 0x00000005U
#define RCC_HSI_OFF 0x00000000U
#define RCC_HSI_ON 0x00000001U
#define RCC_HSICALIBRATION_DEFAULT 0x10U
#define RCC_LSI_OFF 0x00000000U
#define RCC_LSI_ON 0x00000001U

// NONE is 0, so a zeroed PLL block leaves the PLL as it is; OFF stops it.
#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF 0x00000001U
#define RCC_PLL_ON 0x00000002U
#define RCC_PLLSOURCE_HSI 0x00000000U
#define RCC_PLLSOURCE_HSE 0x00400000U
// The divisor itself; it becomes the register's code when PLLCFGR is put together.
#define RCC_PLLP_DIV2 0x00000002U
#define RCC_PLLP_DIV4 0x00000004U
#define RCC_PLLP_DIV6 0x00000006U
#define RCC_PLLP_DIV8 0x00000008U

// Bus clocks to configure (flags).
#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK 0x00000002U
#define RCC_CLOCKTYPE_PCLK1 0x00000004U
#define RCC_CLOCKTYPE_PCLK2 0x00000008U

// System clock sources: the CFGR.SW codes.
#define RCC_SYSCLKSOURCE_HSI 0x00000000U
#define RCC_SYSCLKSOURCE_HSE 0x00000001U
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002U
#define RCC_SYSCLKSOURCE_PLLRCLK 0x00000003U

// Dividers: the values of the CFGR fields in place (APB2 given in the APB1 position).
#define RCC_SYSCLK_DIV1 0x00000000U
// HPRE code 8 in bits 7:4, a shift of 1.
#define RCC_SYSCLK_DIV2 0x00000080U
#define RCC_HCLK_DIV1 0x00000000U
// PPRE1 code 4 in bits 12:10, a shift of 1; DIV16 is code 7, a shift of 4.
#define RCC_HCLK_DIV2 0x00001000U
#define RCC_HCLK_DIV4 0x00001400U
#define RCC_HCLK_DIV8 0x00001800U
#define RCC_HCLK_DIV16 0x00001C00U

#define FLASH_LATENCY_0 0U
#define FLASH_LATENCY_5 5U

// The PLL gives source / M x N / P, or / R on its R output. Accepted are M 2 to 63, N 50 to 432, Q
// 2 to 15 and R 2 to 7.
typedef struct {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLM;
    uint32_t PLLN;
    uint32_t PLLP;
    uint32_t PLLQ;
    uint32_t PLLR;
} RCC_PLLInitTypeDef;

// A state is read only if its oscillator's flag is set in OscillatorType; the PLL block is looked
// at once the flagged oscillators have succeeded.
typedef struct {
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
    uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* RCC_ClkInitStruct,
                                      uint32_t FLatency);
// The getters return 0 when the PLL is the source and its M, or its R where that output is used,
// is below 2.
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

// Time-outs of the oscillator and clock steps, in ms of the tick.
inline constexpr uint32_t HSI_TIMEOUT_VALUE = 2;
inline constexpr uint32_t HSE_TIMEOUT_VALUE = 100;
inline constexpr uint32_t LSI_TIMEOUT_VALUE = 2;
inline constexpr uint32_t PLL_TIMEOUT_VALUE = 2;
inline constexpr uint32_t RCC_DBP_TIMEOUT_VALUE = 2;
// A low-speed crystal can take seconds to start.
inline constexpr uint32_t RCC_LSE_TIMEOUT_VALUE = 5000;
inline constexpr uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000;
