// Exception and interrupt handlers, and the platform callbacks they lead to.
#include "stm32f4xx_it.h"

#include "H_F4_RTC.h"
#include "H_F4_UART2.h"
#include "hal.h"
#include "hw.hpp"
#include "main.h"

extern "C" {

void NMI_Handler(void) {
    hw::trap("NMI_Handler");
}
void HardFault_Handler(void) {
    hw::trap("HardFault_Handler");
}
void MemManage_Handler(void) {
    hw::trap("MemManage_Handler");
}
void BusFault_Handler(void) {
    hw::trap("BusFault_Handler");
}
void UsageFault_Handler(void) {
    hw::trap("UsageFault_Handler");
}
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) {
    HAL_IncTick();
    // USART2 (more urgent) may restart the countdown between this read and write; masked
    // for these few instructions, the restart lands before or after, never undone.
    const uint32_t primask = hw::get_primask();
    hw::disable_irq();
    const int16_t countdown = GLB_int16_vUART2_ReceiveEndTime;
    if (countdown > 0) GLB_int16_vUART2_ReceiveEndTime = static_cast<int16_t>(countdown - 1);
    hw::set_primask(primask);
}

void USART2_IRQHandler(void) {
    HAL_UART_IRQHandler(&Handle_UART2);
}

void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) {
    if (huart->Instance != USART2) return;
    GLB_int16_vUART2_ReceiveEndTime = GLB_int16_vUART2_ReceiveEndTimeVal;
    const uint16_t count = GLB_uint16_vRx2_Counter;
    if (count < UART2_BUFFER_SIZE) {
        GLB_uint8_Rx2_Buffer[count] = GLB_uint8_Buffer_UART2[0];
        GLB_uint16_vRx2_Counter = static_cast<uint16_t>(count + 1);
    }
    (void)HAL_UART_Receive_IT(&Handle_UART2, GLB_uint8_Buffer_UART2, 1);
}

void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart) {
    if (huart->Instance != USART2) return;
    GLB_uint16_vTx2_Counter = GLB_uint16_vTx2_Transfer;
}

// A receive line error takes the port down; the communication job brings it up again.
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
    if (huart->Instance != USART2 || GLB_int16_vUART2_InitDone != 1) return;
    (void)HAL_UART_DeInit(huart);
    GLB_int16_vUART2_InitDone = 0;
    GLB_uint16_vRx2_Counter = 0;
}

void RTC_WKUP_IRQHandler(void) {
    HAL_RTCEx_WakeUpTimerIRQHandler(&Handle_RTC);
}

void HAL_RTCEx_WakeUpTimerEventCallback(RTC_HandleTypeDef* hrtc) {
    if (hrtc->Instance != RTC) return;
    // After 2099/12/31 23:59:59 the RTC's two year digits roll over to 2000: the counter
    // rolls over with it, so that the two clocks never tell different centuries.
    uint32_t count = GLB_uint32_vCountRTC + 1;
    if (count == kCountRtcEnd) count = 0;
    GLB_uint32_vCountRTC = count;
}

}  // extern "C"
