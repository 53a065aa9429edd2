// Interrupt controller and SysTick operations of our HAL subset.
#pragma once

#include <cstdint>

#include "hal_def.h"
#include "hw.hpp"

// Exception and interrupt numbers as the HAL counts them: system exceptions negative.
typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    RTC_WKUP_IRQn = 3,
    USART2_IRQn = 38,
} IRQn_Type;

// PRIGROUP values: NVIC_PRIORITYGROUP_4 is 4 bits of pre-emption, none of sub-priority.
#define NVIC_PRIORITYGROUP_0 0x00000007U
#define NVIC_PRIORITYGROUP_1 0x00000006U
#define NVIC_PRIORITYGROUP_2 0x00000005U
#define NVIC_PRIORITYGROUP_3 0x00000004U
#define NVIC_PRIORITYGROUP_4 0x00000003U

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
// Programs SysTick for `ticks` core clocks per interrupt; 1 if it does not fit in 24 bits.
uint32_t HAL_SYSTICK_Config(uint32_t ticks);

// Core interrupt mask (PRIMASK).
inline void __disable_irq(void) {
    hw::disable_irq();
}
inline void __enable_irq(void) {
    hw::enable_irq();
}

// Start-up and the 1 ms tick.
extern uint32_t SystemCoreClock;
extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern uint8_t uwTickFreq;

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
// The firmware's own low-level set-up, called last by HAL_Init.
extern "C" void HAL_MspInit(void);
