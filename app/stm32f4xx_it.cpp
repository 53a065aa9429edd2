// Exception and interrupt handlers, and the platform callbacks they lead to.
#include "stm32f4xx_it.h"

#include "hal.h"
#include "hw.hpp"
#include "main.h"

extern "C" {

void NMI_Handler(void) { hw::trap("NMI_Handler"); }
void HardFault_Handler(void) { hw::trap("HardFault_Handler"); }
void MemManage_Handler(void) { hw::trap("MemManage_Handler"); }
void BusFault_Handler(void) { hw::trap("BusFault_Handler"); }
void UsageFault_Handler(void) { hw::trap("UsageFault_Handler"); }
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) {
    HAL_IncTick();
    // serial end-of-message countdown goes here
}

}  // extern "C"
