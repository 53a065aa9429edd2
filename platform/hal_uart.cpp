// UART, asynchronous mode, interrupt-driven transfers.
//
// The thread-mode operations and the interrupt handler share the handle's states and
// CR1/CR3. Each thread-mode check-and-claim of a state, together with the enable bits it
// sets, runs with interrupts masked for those few instructions: an interrupt in between
// would otherwise see a half-made state or have its own CR1 change overwritten. The
// transmitter and the receiver have separate states and no common lock, so a receive
// callback that re-arms while the main loop is inside a transmit start is never refused.
#include "hal_uart.h"

#include <cstring>

#include "hal_rcc.h"
#include "hw.hpp"

namespace {

hw::addr_t reg(const UART_HandleTypeDef* huart, std::uint32_t offset) {
    return static_cast<hw::addr_t>(reinterpret_cast<std::uintptr_t>(huart->Instance)) + offset;
}

class Masked {
  public:
    Masked() : primask_(hw::get_primask()) { hw::disable_irq(); }
    ~Masked() { hw::set_primask(primask_); }
    Masked(const Masked&) = delete;
    Masked& operator=(const Masked&) = delete;

  private:
    std::uint32_t primask_;
};

void modify_masked(hw::addr_t a, std::uint32_t clear_mask, std::uint32_t set_mask) {
    const Masked m;
    hw::modify(a, clear_mask, set_mask);
}

bool nine_data_bits(const UART_HandleTypeDef* huart) {
    return huart->Init.WordLength == UART_WORDLENGTH_9B && huart->Init.Parity == UART_PARITY_NONE;
}

void end_rx(UART_HandleTypeDef* huart) {
    modify_masked(reg(huart, usart::CR1), usart::CR1_RXNEIE | usart::CR1_PEIE, 0);
    modify_masked(reg(huart, usart::CR3), usart::CR3_EIE, 0);
    huart->RxState = HAL_UART_STATE_READY;
}

// The DR read also completes the SR-then-DR sequence that clears PE, FE, NF and ORE.
void receive_byte(UART_HandleTypeDef* huart) {
    const std::uint32_t data = hw::read(reg(huart, usart::DR)) & usart::DR_DR;
    if (huart->RxState != HAL_UART_STATE_BUSY_RX) return;
    if (nine_data_bits(huart)) {
        const auto word = static_cast<std::uint16_t>(data);
        std::memcpy(huart->pRxBuffPtr, &word, sizeof word);
        huart->pRxBuffPtr += sizeof word;
    } else {
        // With parity the top bit of the frame is the parity bit, not data.
        const bool seven =
            huart->Init.WordLength == UART_WORDLENGTH_8B && huart->Init.Parity != UART_PARITY_NONE;
        *huart->pRxBuffPtr++ = static_cast<std::uint8_t>(data & (seven ? 0x7Fu : 0xFFu));
    }
    huart->RxXferCount = static_cast<uint16_t>(huart->RxXferCount - 1);
    if (huart->RxXferCount == 0) {
        end_rx(huart);
        HAL_UART_RxCpltCallback(huart);
    }
}

void transmit_byte(UART_HandleTypeDef* huart) {
    if (huart->gState != HAL_UART_STATE_BUSY_TX) {
        modify_masked(reg(huart, usart::CR1), usart::CR1_TXEIE, 0);
        return;
    }
    std::uint32_t data;
    if (nine_data_bits(huart)) {
        std::uint16_t word;
        std::memcpy(&word, huart->pTxBuffPtr, sizeof word);
        huart->pTxBuffPtr += sizeof word;
        data = word & usart::DR_DR;
    } else {
        data = *huart->pTxBuffPtr++;
    }
    // SR was read on entry: this write also clears TC.
    hw::write(reg(huart, usart::DR), data);
    huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1);
    if (huart->TxXferCount == 0) {
        modify_masked(reg(huart, usart::CR1), usart::CR1_TXEIE, usart::CR1_TCIE);
    }
}

}  // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr) return HAL_ERROR;
    const bool over8 = huart->Init.OverSampling == UART_OVERSAMPLING_8;
    // A divider out of range would leave the line at some other rate: refuse instead.
    const std::uint32_t brr = UART_BRR(HAL_RCC_GetPCLK1Freq(), huart->Init.BaudRate, over8);
    if (brr == 0) return HAL_ERROR;
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    modify_masked(reg(huart, usart::CR1), usart::CR1_UE, 0);

    hw::modify(reg(huart, usart::CR2), usart::CR2_STOP | usart::CR2_LINEN | usart::CR2_CLKEN,
               huart->Init.StopBits & usart::CR2_STOP);
    modify_masked(reg(huart, usart::CR1),
                  usart::CR1_M | usart::CR1_PCE | usart::CR1_PS | usart::CR1_TE | usart::CR1_RE |
                      usart::CR1_OVER8 | usart::CR1_IDLEIE | usart::CR1_RXNEIE | usart::CR1_TCIE |
                      usart::CR1_TXEIE | usart::CR1_PEIE,
                  (huart->Init.WordLength & usart::CR1_M) |
                      (huart->Init.Parity & (usart::CR1_PCE | usart::CR1_PS)) |
                      (huart->Init.Mode & (usart::CR1_TE | usart::CR1_RE)) |
                      (over8 ? usart::CR1_OVER8 : 0));
    modify_masked(reg(huart, usart::CR3),
                  usart::CR3_RTSE | usart::CR3_CTSE | usart::CR3_SCEN | usart::CR3_HDSEL |
                      usart::CR3_IREN | usart::CR3_EIE,
                  huart->Init.HwFlowCtl & (usart::CR3_RTSE | usart::CR3_CTSE));
    hw::write(reg(huart, usart::BRR), brr);
    modify_masked(reg(huart, usart::CR1), 0, usart::CR1_UE);

    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->RxState = HAL_UART_STATE_READY;
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef* huart) {
    if (huart == nullptr) return HAL_ERROR;
    huart->gState = HAL_UART_STATE_BUSY;
    modify_masked(reg(huart, usart::CR1), usart::CR1_UE, 0);
    HAL_UART_MspDeInit(huart);
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->RxState = HAL_UART_STATE_RESET;
    huart->gState = HAL_UART_STATE_RESET;
    huart->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
    if (huart == nullptr) return HAL_ERROR;
    const Masked m;
    if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
    if (pData == nullptr || Size == 0) return HAL_ERROR;
    huart->pRxBuffPtr = pData;
    huart->RxXferSize = Size;
    huart->RxXferCount = Size;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->RxState = HAL_UART_STATE_BUSY_RX;
    hw::set(reg(huart, usart::CR3), usart::CR3_EIE);
    hw::set(reg(huart, usart::CR1),
            usart::CR1_RXNEIE | (huart->Init.Parity != UART_PARITY_NONE ? usart::CR1_PEIE : 0));
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef* huart, const uint8_t* pData,
                                       uint16_t Size) {
    if (huart == nullptr) return HAL_ERROR;
    const Masked m;
    if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
    if (pData == nullptr || Size == 0) return HAL_ERROR;
    huart->pTxBuffPtr = pData;
    huart->TxXferSize = Size;
    huart->TxXferCount = Size;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    hw::set(reg(huart, usart::CR1), usart::CR1_TXEIE);
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
    const std::uint32_t sr = hw::read(reg(huart, usart::SR));
    const std::uint32_t cr1 = hw::read(reg(huart, usart::CR1));
    const std::uint32_t cr3 = hw::read(reg(huart, usart::CR3));

    std::uint32_t errors = 0;
    if ((sr & usart::SR_PE) && (cr1 & usart::CR1_PEIE)) errors |= HAL_UART_ERROR_PE;
    if ((sr & usart::SR_NF) && (cr3 & usart::CR3_EIE)) errors |= HAL_UART_ERROR_NE;
    if ((sr & usart::SR_FE) && (cr3 & usart::CR3_EIE)) errors |= HAL_UART_ERROR_FE;
    if ((sr & usart::SR_ORE) && (cr1 & usart::CR1_RXNEIE || cr3 & usart::CR3_EIE)) {
        errors |= HAL_UART_ERROR_ORE;
    }

    if (errors != 0) {
        // The byte that came with the error (or before the overrun) goes first.
        if ((sr & usart::SR_RXNE) && (cr1 & usart::CR1_RXNEIE)) {
            receive_byte(huart);
        } else {
            (void)hw::read(reg(huart, usart::DR));  // ends the clearing sequence
        }
        // After the receive callback, whose re-arming starts with a clean error code.
        huart->ErrorCode = huart->ErrorCode | errors;
        // After an overrun the receiver has lost bytes: the reception ends here.
        if (errors & HAL_UART_ERROR_ORE) end_rx(huart);
        HAL_UART_ErrorCallback(huart);
        // The callback may have taken the port down; the next entry sees what is left.
        return;
    }

    if ((sr & usart::SR_RXNE) && (cr1 & usart::CR1_RXNEIE)) receive_byte(huart);
    if ((sr & usart::SR_TXE) && (cr1 & usart::CR1_TXEIE)) transmit_byte(huart);
    if ((sr & usart::SR_TC) && (cr1 & usart::CR1_TCIE)) {
        modify_masked(reg(huart, usart::CR1), usart::CR1_TCIE, 0);
        huart->gState = HAL_UART_STATE_READY;
        HAL_UART_TxCpltCallback(huart);
    }
}

extern "C" {
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_MspDeInit(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef*) {}
}
