// USART2 port to the host: interrupt reception framed by line silence, interrupt
// transmission under a time-out, shut-down after a receive line error.
#pragma once

#include <cstdint>

#include "hal.h"

inline constexpr uint16_t UART2_BUFFER_SIZE = 2048;

extern UART_HandleTypeDef Handle_UART2;
// 1 while the port is initialised and reception is armed.
extern volatile int16_t GLB_int16_vUART2_InitDone;
// The platform places each received byte in element 0.
extern uint8_t GLB_uint8_Buffer_UART2[16];
extern uint8_t GLB_uint8_Rx2_Buffer[UART2_BUFFER_SIZE];
extern volatile uint16_t GLB_uint16_vRx2_Counter;
// End-of-message countdown in ticks: -1 idle, 1..50 counting, 0 message complete.
extern volatile int16_t GLB_int16_vUART2_ReceiveEndTime;
extern volatile int16_t GLB_int16_vUART2_ReceiveEndTimeVal;
extern uint8_t GLB_uint8_Tx2_Buffer[UART2_BUFFER_SIZE];
extern volatile uint16_t GLB_uint16_vTx2_Transfer;
// Set to the transfer length when the platform reports the transmission complete.
extern volatile uint16_t GLB_uint16_vTx2_Counter;
extern uint32_t GLB_uint32_BaudRate_UART2;

// 0: initialised and the first byte armed (flag 1); 1: refused by the platform.
int Initialize_UARTx(USART_TypeDef* instance, UART_HandleTypeDef* handle, uint32_t baud_rate,
                     uint32_t parity, uint8_t* receive_cell, volatile int16_t* init_done);
// Job: -1 busy, -2 port down, otherwise the length of the message copied to `destination`
// (at least 2048 bytes; nothing is written past the message).
int16_t Receive_UART2(uint8_t* job, uint8_t* destination);
// Job: sends the first GLB_uint16_vTx2_Transfer bytes of GLB_uint8_Tx2_Buffer.
// -1 busy, 0 sent, 1 refused or timed out (4 ms per byte).
int Send_UART2(uint8_t* job);
