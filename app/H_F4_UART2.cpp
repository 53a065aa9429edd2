#include "H_F4_UART2.h"

#include <cstring>

#include "H_F4_GPIO.h"
#include "Wait_Itvl.h"
#include "hw.hpp"
#include "regs/rcc.hpp"

UART_HandleTypeDef Handle_UART2;
volatile int16_t GLB_int16_vUART2_InitDone = 0;
uint8_t GLB_uint8_Buffer_UART2[16];
// The message buffers are word-aligned: whole messages are copied out of and into them.
alignas(4) uint8_t GLB_uint8_Rx2_Buffer[UART2_BUFFER_SIZE];
volatile uint16_t GLB_uint16_vRx2_Counter = 0;
volatile int16_t GLB_int16_vUART2_ReceiveEndTime = -1;
volatile int16_t GLB_int16_vUART2_ReceiveEndTimeVal = -1;
alignas(4) uint8_t GLB_uint8_Tx2_Buffer[UART2_BUFFER_SIZE];
volatile uint16_t GLB_uint16_vTx2_Transfer = UART2_BUFFER_SIZE;
volatile uint16_t GLB_uint16_vTx2_Counter = 0;
uint32_t GLB_uint32_BaudRate_UART2 = 115200;

namespace {
constexpr uint32_t kApb1Hz = 45000000;  // 180 MHz / 4 (SystemClock_Config)
}  // namespace
// The host's UART samples every bit near its middle; 1 % leaves most of its margin.
static_assert(UART_BRR(kApb1Hz, 115200, false) == 0x187);
static_assert(UART_BaudErrorPpm(kApb1Hz, 115200) > -10000 &&
              UART_BaudErrorPpm(kApb1Hz, 115200) < 10000);

int Initialize_UARTx(USART_TypeDef* instance, UART_HandleTypeDef* handle, uint32_t baud_rate,
                     uint32_t parity, uint8_t* receive_cell, volatile int16_t* init_done) {
    handle->Instance = instance;
    handle->Init.BaudRate = baud_rate;
    // With parity the frame holds 8 data bits and the parity bit.
    handle->Init.WordLength = parity != 0 ? UART_WORDLENGTH_9B : UART_WORDLENGTH_8B;
    handle->Init.StopBits = UART_STOPBITS_1;
    handle->Init.Parity = parity;
    handle->Init.Mode = UART_MODE_TX_RX;
    handle->Init.HwFlowCtl = UART_HWCONTROL_NONE;
    handle->Init.OverSampling = UART_OVERSAMPLING_16;
    if (HAL_UART_Init(handle) != HAL_OK) return 1;

    // The flag goes up before reception is armed. An error on the very first byte (the
    // host may be sending while the port comes up, and an overrun ends the reception)
    // then finds the port up and takes it down for a clean restart, instead of being
    // ignored and leaving a port that claims to be up but no longer receives.
    // No error can reach the callback before the arming: HAL_UART_Init leaves every
    // USART interrupt source disabled, and the arming's own state change and enables are
    // made with interrupts masked by the platform. So the error callback runs before the
    // initialisation (port down: it does nothing) or after it, never inside it.
    *init_done = 1;
    if (HAL_UART_Receive_IT(handle, receive_cell, 1) != HAL_OK) {
        *init_done = 0;
        return 1;
    }
    return 0;
}

int16_t Receive_UART2(uint8_t* job, uint8_t* destination) {
    switch (*job) {
        case 0:
            *job = 1;
            return -1;
        case 1: {
            if (GLB_int16_vUART2_InitDone == 0) {
                *job = 0;
                return -2;
            }
            if (GLB_int16_vUART2_ReceiveEndTime != 0) return -1;
            // The hand-over runs with the USART2 interrupt masked, so a byte arriving now
            // waits in the receiver (it holds one byte for a whole frame time, 87 us, far
            // longer than this copy) and is stored afterwards as the first byte of the next
            // message: it can neither land beyond the copied range nor overwrite byte 0
            // before the copy. SysTick and the RTC stay unmasked.
            HAL_NVIC_DisableIRQ(USART2_IRQn);
            // A byte taken between the look at the countdown and the masking has restarted
            // it: the message is growing again and is not complete. Taking it now would put
            // that first byte of a new burst at the end of this message and the rest of the
            // burst in the next one.
            if (GLB_int16_vUART2_ReceiveEndTime != 0) {
                if (GLB_int16_vUART2_InitDone != 0) HAL_NVIC_EnableIRQ(USART2_IRQn);
                return -1;
            }
            GLB_int16_vUART2_ReceiveEndTime = -1;
            const uint16_t n = GLB_uint16_vRx2_Counter;
            GLB_uint16_vRx2_Counter = 0;
            std::memcpy(destination, GLB_uint8_Rx2_Buffer, n);
            // An error callback that ran just before the masking has taken the port down
            // and disabled the interrupt: leave it disabled.
            if (GLB_int16_vUART2_InitDone != 0) HAL_NVIC_EnableIRQ(USART2_IRQn);
            *job = 0;
            return static_cast<int16_t>(n);
        }
        default:
            *job = 0;
            return 0;
    }
}

int Send_UART2(uint8_t* job) {
    static uint8_t STC_uint8_JobNum_Wait = 0;
    static uint32_t STC_uint32_tikstart = 0;
    static uint32_t STC_uint32_Timeout_Send_UART = 0;
    switch (*job) {
        case 0:
            STC_uint8_JobNum_Wait = 0;
            GLB_uint16_vTx2_Counter = 0;
            *job = 1;
            return -1;
        case 1:
            // The platform claims the transmitter and enables its interrupt with interrupts
            // masked, so the error callback's de-initialisation comes wholly before this
            // start (which is then refused: the port is down) or wholly after it.
            if (HAL_UART_Transmit_IT(&Handle_UART2, GLB_uint8_Tx2_Buffer,
                                     GLB_uint16_vTx2_Transfer) != HAL_OK) {
                *job = 0;
                return 1;
            }
            STC_uint8_JobNum_Wait = 0;
            STC_uint32_Timeout_Send_UART = static_cast<uint32_t>(GLB_uint16_vTx2_Transfer) * 4u;
            *job = 2;
            return -1;
        case 2:
            if (Wait_mSec_Seq(&STC_uint8_JobNum_Wait, &STC_uint32_tikstart,
                              STC_uint32_Timeout_Send_UART) == 0) {
                *job = 0;
                return 1;
            }
            if (GLB_uint16_vTx2_Counter < GLB_uint16_vTx2_Transfer) return -1;
            *job = 0;
            return 0;
        default:
            *job = 0;
            return 1;
    }
}

extern "C" void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
    if (huart->Instance != USART2) return;
    hw::set(rcc::AHB1ENR, rcc::AHB1ENR_GPIOAEN);
    (void)hw::read(rcc::AHB1ENR);
    hw::set(rcc::APB1ENR, rcc::APB1ENR_USART2EN);
    (void)hw::read(rcc::APB1ENR);

    GPIO_InitTypeDef pin = {};
    pin.Pin = GPIO_PIN_2;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    pin.Alternate = GPIO_AF7_USART2;
    HAL_GPIO_Init(GPIOA, &pin);
    pin.Pin = GPIO_PIN_3;
    pin.Pull = GPIO_PULLUP;
    HAL_GPIO_Init(GPIOA, &pin);

    HAL_NVIC_SetPriority(USART2_IRQn, 12, 0);
    HAL_NVIC_EnableIRQ(USART2_IRQn);
}

extern "C" void HAL_UART_MspDeInit(UART_HandleTypeDef* huart) {
    if (huart->Instance != USART2) return;
    hw::set(rcc::APB1RSTR, rcc::APB1RSTR_USART2RST);
    hw::clear(rcc::APB1RSTR, rcc::APB1RSTR_USART2RST);
    HAL_GPIO_DeInit(GPIOA, GPIO_PIN_2);
    HAL_GPIO_DeInit(GPIOA, GPIO_PIN_3);
    // While the port is down both lines rest as inputs with pull-up.
    InitializeGPIO_TypeDef(GPIOA, GPIO_PIN_2, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_HIGH);
    InitializeGPIO_TypeDef(GPIOA, GPIO_PIN_3, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_HIGH);
    HAL_NVIC_DisableIRQ(USART2_IRQn);
}
