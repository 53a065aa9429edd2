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

void modify_masked(hw::addr_t a, std::uint32_t clear_mask, std::uint32_t set_mask) {
    const std::uint32_t primask = hw::get_primask();
    hw::disable_irq();
    hw::modify(a, clear_mask, set_mask);
    hw::set_primask(primask);
}

// Each interrupt source sits at the bit of its flag: SR & CR1 gives the events to serve.
static_assert(usart::SR_RXNE == usart::CR1_RXNEIE && usart::SR_TXE == usart::CR1_TXEIE &&
              usart::SR_TC == usart::CR1_TCIE);
constexpr std::uint32_t kLineErrors = usart::SR_PE | usart::SR_FE | usart::SR_NF | usart::SR_ORE;

bool nine_data_bits(const UART_HandleTypeDef* huart) {
    return huart->Init.WordLength == UART_WORDLENGTH_9B && huart->Init.Parity == UART_PARITY_NONE;
}

// The receive enables: RXNE always, parity errors when the frame has a parity bit.
std::uint32_t rx_enables(const UART_HandleTypeDef* huart) {
    static_assert(usart::CR1_PCE >> 2 == usart::CR1_PEIE);
    return usart::CR1_RXNEIE | ((huart->Init.Parity & usart::CR1_PCE) >> 2);
}

void disable_rx_interrupts(UART_HandleTypeDef* huart) {
    modify_masked(reg(huart, usart::CR1), usart::CR1_RXNEIE | usart::CR1_PEIE, 0);
    modify_masked(reg(huart, usart::CR3), usart::CR3_EIE, 0);
}

void end_rx(UART_HandleTypeDef* huart) {
    disable_rx_interrupts(huart);
    huart->RxState = HAL_UART_STATE_READY;
}

// The DR read also completes the SR-then-DR sequence that clears PE, FE, NF and ORE.
void receive_byte(UART_HandleTypeDef* huart) {
    const std::uint32_t data = hw::read(reg(huart, usart::DR));
    if (huart->RxState != HAL_UART_STATE_BUSY_RX) return;
    std::uint8_t* const at = huart->pRxBuffPtr;
    static_assert(UART_WORDLENGTH_8B == 0 && UART_PARITY_NONE == 0);
    if ((huart->Init.WordLength | huart->Init.Parity) == 0) {  // 8 data bits, no parity
        *at = static_cast<std::uint8_t>(data);
        huart->pRxBuffPtr = at + 1;
    } else if (nine_data_bits(huart)) {
        const auto word = static_cast<std::uint16_t>(data & usart::DR_DR);
        std::memcpy(at, &word, sizeof word);
        huart->pRxBuffPtr = at + sizeof word;
    } else {
        // With parity the top bit of the frame is the parity bit, not data.
        const bool seven = huart->Init.WordLength == UART_WORDLENGTH_8B;
        *at = static_cast<std::uint8_t>(data & (seven ? 0x7Fu : 0xFFu));
        huart->pRxBuffPtr = at + 1;
    }
    const auto left = static_cast<std::uint16_t>(huart->RxXferCount - 1);
    huart->RxXferCount = left;
    if (left != 0) return;
    // The receiver is idle when the callback runs, and the callback mostly arms the next
    // byte at once: the receive interrupts are switched off only if it did not, instead of
    // off and straight on again. They stay on for the callback's few instructions without
    // effect: it runs inside this handler, and no more urgent handler drives this USART.
    huart->RxState = HAL_UART_STATE_READY;
    HAL_UART_RxCpltCallback(huart);
    if (huart->RxState == HAL_UART_STATE_READY) disable_rx_interrupts(huart);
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
    const auto left = static_cast<std::uint16_t>(huart->TxXferCount - 1);
    huart->TxXferCount = left;
    if (left == 0) {
        modify_masked(reg(huart, usart::CR1), usart::CR1_TXEIE, usart::CR1_TCIE);
    }
}

// An entry with a line error flag up. False when none of the flags has its interrupt
// enabled: the entry is then served as an ordinary one.
[[gnu::noinline, gnu::cold]] bool line_errors(UART_HandleTypeDef* huart, std::uint32_t sr) {
    const std::uint32_t cr1 = hw::read(reg(huart, usart::CR1));
    const std::uint32_t cr3 = hw::read(reg(huart, usart::CR3));
    std::uint32_t errors = 0;
    if ((sr & usart::SR_PE) && (cr1 & usart::CR1_PEIE)) errors |= HAL_UART_ERROR_PE;
    if ((sr & usart::SR_NF) && (cr3 & usart::CR3_EIE)) errors |= HAL_UART_ERROR_NE;
    if ((sr & usart::SR_FE) && (cr3 & usart::CR3_EIE)) errors |= HAL_UART_ERROR_FE;
    if ((sr & usart::SR_ORE) && (cr1 & usart::CR1_RXNEIE || cr3 & usart::CR3_EIE)) {
        errors |= HAL_UART_ERROR_ORE;
    }
    if (errors == 0) return false;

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
    return true;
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
    const std::uint32_t primask = hw::get_primask();
    hw::disable_irq();
    HAL_StatusTypeDef status = HAL_BUSY;
    if (huart->RxState == HAL_UART_STATE_READY) {
        status = HAL_ERROR;
        if (pData != nullptr && Size != 0) {
            huart->pRxBuffPtr = pData;
            huart->RxXferSize = Size;
            huart->RxXferCount = Size;
            huart->ErrorCode = HAL_UART_ERROR_NONE;
            huart->RxState = HAL_UART_STATE_BUSY_RX;
            // The receive enables go on and off together, so RXNEIE stands for all of
            // them: still on when the receive callback re-arms straight away.
            const std::uint32_t cr1 = hw::read(reg(huart, usart::CR1));
            if (!(cr1 & usart::CR1_RXNEIE)) {
                hw::set(reg(huart, usart::CR3), usart::CR3_EIE);
                hw::write(reg(huart, usart::CR1), cr1 | rx_enables(huart));
            }
            status = HAL_OK;
        }
    }
    hw::set_primask(primask);
    return status;
}

HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef* huart, const uint8_t* pData,
                                       uint16_t Size) {
    if (huart == nullptr) return HAL_ERROR;
    const std::uint32_t primask = hw::get_primask();
    hw::disable_irq();
    HAL_StatusTypeDef status = HAL_BUSY;
    if (huart->gState == HAL_UART_STATE_READY) {
        status = HAL_ERROR;
        if (pData != nullptr && Size != 0) {
            huart->pTxBuffPtr = pData;
            huart->TxXferSize = Size;
            huart->TxXferCount = Size;
            huart->ErrorCode = HAL_UART_ERROR_NONE;
            huart->gState = HAL_UART_STATE_BUSY_TX;
            hw::set(reg(huart, usart::CR1), usart::CR1_TXEIE);
            status = HAL_OK;
        }
    }
    hw::set_primask(primask);
    return status;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
    const hw::addr_t base = reg(huart, 0);
    const std::uint32_t sr = hw::read(base + usart::SR);
    if ((sr & kLineErrors) != 0 && line_errors(huart, sr)) return;
    const std::uint32_t events = sr & hw::read(base + usart::CR1);
    if (events == usart::SR_RXNE) {
        receive_byte(huart);  // by far the most frequent entry
        return;
    }
    if (events & usart::SR_RXNE) receive_byte(huart);
    if (events & usart::SR_TXE) transmit_byte(huart);
    if (events & usart::SR_TC) {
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
