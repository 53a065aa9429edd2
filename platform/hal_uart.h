// UART operations of our HAL subset: interrupt-driven transfers, asynchronous mode only.
#pragma once

#include <cstdint>

#include "hal_def.h"
#include "regs/usart.hpp"

// A USART's handle is the address of its register block; accesses go through hw::.
struct USART_TypeDef;

#define USART2 (reinterpret_cast<USART_TypeDef*>(usart::USART2_BASE))

typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength;    // UART_WORDLENGTH_*: CR1.M
    uint32_t StopBits;      // UART_STOPBITS_*: CR2.STOP
    uint32_t Parity;        // UART_PARITY_*: CR1.PCE and PS
    uint32_t Mode;          // UART_MODE_*: CR1.TE and RE
    uint32_t HwFlowCtl;     // UART_HWCONTROL_*: CR3.RTSE and CTSE
    uint32_t OverSampling;  // UART_OVERSAMPLING_*: CR1.OVER8
} UART_InitTypeDef;

// Transfer states. gState covers the handle and the transmitter, RxState the receiver.
typedef enum {
    HAL_UART_STATE_RESET = 0x00U,  // not initialised (MspInit runs on the next init)
    HAL_UART_STATE_READY = 0x20U,  // initialised and idle
    HAL_UART_STATE_BUSY = 0x24U,   // an init or de-init is running
    HAL_UART_STATE_BUSY_TX = 0x21U,
    HAL_UART_STATE_BUSY_RX = 0x22U,
    HAL_UART_STATE_BUSY_TX_RX = 0x23U,
    HAL_UART_STATE_TIMEOUT = 0xA0U,
    HAL_UART_STATE_ERROR = 0xE0U,
} HAL_UART_StateTypeDef;

#define HAL_UART_ERROR_NONE 0x00000000U
#define HAL_UART_ERROR_PE 0x00000001U
#define HAL_UART_ERROR_NE 0x00000002U
#define HAL_UART_ERROR_FE 0x00000004U
#define HAL_UART_ERROR_ORE 0x00000008U

typedef struct __UART_HandleTypeDef {
    USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    const uint8_t* pTxBuffPtr;
    uint16_t TxXferSize;
    volatile uint16_t TxXferCount;
    uint8_t* pRxBuffPtr;
    uint16_t RxXferSize;
    volatile uint16_t RxXferCount;
    HAL_LockTypeDef Lock;
    volatile HAL_UART_StateTypeDef gState;
    volatile HAL_UART_StateTypeDef RxState;
    volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B 0x00001000U  // CR1.M
#define UART_STOPBITS_1 0x00000000U
#define UART_STOPBITS_2 0x00002000U  // CR2.STOP = 10
#define UART_PARITY_NONE 0x00000000U
#define UART_PARITY_EVEN 0x00000400U  // CR1.PCE
#define UART_PARITY_ODD 0x00000600U   // CR1.PCE | PS
#define UART_MODE_RX 0x00000004U
#define UART_MODE_TX 0x00000008U
#define UART_MODE_TX_RX 0x0000000CU
#define UART_HWCONTROL_NONE 0x00000000U
#define UART_OVERSAMPLING_16 0x00000000U
#define UART_OVERSAMPLING_8 0x00008000U  // CR1.OVER8

// Bus clocks per bit for a baud rate, rounded to the nearest: with either oversampling
// the divider counts whole bus clocks per bit (BRR holds it as mantissa and fraction).
// Rounded from the remainder, so that a bus clock near 2^32 needs no 64-bit division.
constexpr uint32_t UART_ClocksPerBit(uint32_t pclk, uint32_t baud) {
    if (baud == 0) return 0;
    const uint32_t q = pclk / baud;
    return pclk % baud >= baud - baud / 2 ? q + 1 : q;
}
// BRR for a bus clock and baud rate; 0 when the divider cannot reach it.
constexpr uint32_t UART_BRR(uint32_t pclk, uint32_t baud, bool over8) {
    const uint32_t div = UART_ClocksPerBit(pclk, baud);
    if (div < (over8 ? 8u : 16u) || (div >> (over8 ? 3 : 4)) > 0xFFFu) return 0;
    return over8 ? (((div >> 3) << usart::BRR_DIV_Mantissa_Pos) | (div & 7u)) : div;
}
// How far the rate a BRR gives is off the rate asked for, in parts per million.
constexpr int64_t UART_BaudErrorPpm(uint32_t pclk, uint32_t baud) {
    const uint32_t div = UART_ClocksPerBit(pclk, baud);
    return div == 0 ? INT64_MAX
                    : static_cast<int64_t>(uint64_t{pclk} * 1000000 / div / baud) - 1000000;
}

// 1 for a missing handle; otherwise 0, with transmitter and receiver idle. Calls
// HAL_UART_MspInit first when the handle is in its reset state.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Disables the USART, calls HAL_UART_MspDeInit and puts the handle in its reset state.
HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef* huart);
// 2 while the receiver is not idle, 1 for no buffer or length 0, else 0: armed.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size);
// 2 while the transmitter is not idle, 1 for no buffer or length 0, else 0: started.
HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef* huart, const uint8_t* pData,
                                       uint16_t Size);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);

// Board hooks and callbacks; the platform's defaults are empty and weak.
extern "C" {
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
void HAL_UART_MspDeInit(UART_HandleTypeDef* huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);
}
