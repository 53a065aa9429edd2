// Start-up order and the main loop: two cooperative jobs called for ever, everything
// else in the interrupt handlers.
#include "main.h"

#include "Blk_LED_Stat.h"
#include "Commu_UART2.h"
#include "H_F4_RTC.h"
#include "hw.hpp"
#include "regs/pwr.hpp"
#include "regs/rcc.hpp"

int main(void) {
    uint8_t led_job = 0;
    uint8_t serial_job = 0;

    (void)HAL_Init();
    SystemClock_Config();
    MX_RTC_Init();

    for (;;) {
        // The time settings are read on every pass: a change takes effect at the next phase.
        (void)Blk_LED_Stat_with_Init(&led_job, GLB_uint16_Time_LED_Stat_ON,
                                     GLB_uint16_Time_LED_Stat_OFF);
        (void)Commu_UART2(&serial_job);
        hw::poll();
    }
}

void SystemClock_Config(void) {
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    (void)hw::read(rcc::APB1ENR);
    hw::modify(pwr::CR, pwr::CR_VOS, pwr::CR_VOS_SCALE1);
    (void)hw::read(pwr::CR);

    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_LSE;
    osc.LSEState = RCC_LSE_ON;
    osc.HSIState = RCC_HSI_ON;
    osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
    osc.PLL.PLLM = 16;
    osc.PLL.PLLN = 360;
    osc.PLL.PLLP = RCC_PLLP_DIV2;
    osc.PLL.PLLQ = 7;
    osc.PLL.PLLR = 6;
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) Error_Handler();

    // 180 MHz needs over-drive before the switch.
    if (HAL_PWREx_EnableOverDrive() != HAL_OK) Error_Handler();

    RCC_ClkInitTypeDef clk = {};
    clk.ClockType =
        RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV4;
    clk.APB2CLKDivider = RCC_HCLK_DIV2;
    if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_5) != HAL_OK) Error_Handler();
}

extern "C" void Error_Handler(void) {
    __disable_irq();
    hw::trap("Error_Handler");
}
