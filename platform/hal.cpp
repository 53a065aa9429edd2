// Start-up of the platform layer and the 1 ms tick.
#include "hal.h"

#include "hw.hpp"
#include "regs/core.hpp"
#include "regs/flash.hpp"

uint32_t SystemCoreClock = 16000000;  // HSI after reset
volatile uint32_t uwTick = 0;
uint32_t uwTickPrio = 1u << nvic::PRIO_BITS;  // one above the lowest priority: not set yet
uint8_t uwTickFreq = 1;                       // ms per tick

HAL_StatusTypeDef HAL_Init(void) {
    hw::set(flash::ACR, flash::ACR_ICEN);
    hw::set(flash::ACR, flash::ACR_DCEN);
    hw::set(flash::ACR, flash::ACR_PRFTEN);
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    (void)HAL_InitTick(15);
    HAL_MspInit();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    if (uwTickFreq == 0) return HAL_ERROR;
    if (HAL_SYSTICK_Config(SystemCoreClock / (1000u / uwTickFreq)) != 0) return HAL_ERROR;
    if (TickPriority >= (1u << nvic::PRIO_BITS)) return HAL_ERROR;
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
    uwTickPrio = TickPriority;
    return HAL_OK;
}

void HAL_IncTick(void) {
    uwTick = uwTick + uwTickFreq;
}

uint32_t HAL_GetTick(void) {
    // Polling loops all read the tick: on the virtual board this is where time moves on.
    hw::poll();
    return uwTick;
}
