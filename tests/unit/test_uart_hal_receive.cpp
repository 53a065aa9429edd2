// The HAL's interrupt reception on its own handle, away from the port module: transfers of
// more than one unit, each frame format's data width, and what the receiver does once a
// transfer has ended without the callback arming the next one.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "board.hpp"
#include "hal.h"
#include "native_cpu.hpp"
#include "regs/usart.hpp"
#include "serial_peer.hpp"

namespace sim {
extern const Handler* const host_vector_table;
}

using namespace sim;

namespace {

// The handle USART2's interrupt serves here. The firmware's receive callback re-arms only
// its own handle, so a transfer on this one ends for good after its last unit.
UART_HandleTypeDef handle;

void usart2_entry() {
    HAL_UART_IRQHandler(&handle);
}

std::array<Handler, Nvic::kExceptions> vectors() {
    std::array<Handler, Nvic::kExceptions> v{};
    for (int e = 0; e < Nvic::kExceptions; ++e) v[e] = host_vector_table[e];
    v[16 + 38] = usart2_entry;
    return v;
}

struct Receiver {
    std::array<Handler, Nvic::kExceptions> table = vectors();
    Board board;
    NativeCpu cpu{board, table.data()};
    ScriptedPeer peer{board};

    Receiver() { (void)HAL_Init(); }
    void init(std::uint32_t word_length, std::uint32_t parity) {
        handle.Instance = USART2;
        handle.Init =
            UART_InitTypeDef{115200,          word_length,         UART_STOPBITS_1,     parity,
                             UART_MODE_TX_RX, UART_HWCONTROL_NONE, UART_OVERSAMPLING_16};
        ASSERT_EQ(HAL_UART_Init(&handle), HAL_OK);
    }
};

TEST(UartHalReceive, ATransferEndsAfterItsLastUnitAndLeavesTheNextByteInTheReceiver) {
    Receiver r;
    r.init(UART_WORDLENGTH_8B, UART_PARITY_NONE);
    std::array<std::uint8_t, 4> got{};
    ASSERT_EQ(HAL_UART_Receive_IT(&handle, got.data(), 3), HAL_OK);
    r.peer.send(std::string("abcd"));
    r.cpu.run_for(1 * ms);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 3), "abc");
    EXPECT_EQ(got[3], 0u) << "written past the transfer";
    EXPECT_EQ(handle.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(handle.RxXferCount, 0u);
    // With the receiver idle the fourth byte waits in the USART: nothing takes it, and
    // nothing keeps requesting the interrupt for it.
    EXPECT_FALSE(r.board.nvic.line(38));
    EXPECT_FALSE(r.board.nvic.pending(16 + 38));
    std::uint8_t next = 0;
    ASSERT_EQ(HAL_UART_Receive_IT(&handle, &next, 1), HAL_OK);
    r.cpu.run_for(10 * us);
    EXPECT_EQ(next, 'd');
    EXPECT_EQ(handle.RxState, HAL_UART_STATE_READY);
    EXPECT_TRUE(r.board.warnings().empty()) << r.board.warnings_text();
}

TEST(UartHalReceive, EachFrameFormatStoresItsDataBits) {
    struct Case {
        const char* what;
        std::uint32_t word_length, parity;
        LineFormat line;
        std::vector<std::uint8_t> sent, stored;  // two units each
    };
    LineFormat n8 = format_8n1(115200), e7 = n8, n9 = n8, e8 = n8;
    e7.parity = true;  // 7 data bits and the parity bit
    n9.data_bits = 9;  // the ninth bit is sent as 0
    e8.data_bits = 9;
    e8.parity = true;
    const Case cases[] = {
        {"8 data bits", UART_WORDLENGTH_8B, UART_PARITY_NONE, n8, {0xC3, 0x5A}, {0xC3, 0x5A}},
        {"7 data bits and parity",
         UART_WORDLENGTH_8B,
         UART_PARITY_EVEN,
         e7,
         {0xC3, 0x5A},
         {0x43, 0x5A}},
        {"9 data bits, one half-word each",
         UART_WORDLENGTH_9B,
         UART_PARITY_NONE,
         n9,
         {0xC3, 0x5A},
         {0xC3, 0x00, 0x5A, 0x00}},
        {"8 data bits and parity",
         UART_WORDLENGTH_9B,
         UART_PARITY_EVEN,
         e8,
         {0xC3, 0x5A},
         {0xC3, 0x5A}},
    };
    Receiver r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.init(c.word_length, c.parity);
        r.peer.set_format(c.line);
        std::array<std::uint8_t, 6> got;
        got.fill(0xEE);
        ASSERT_EQ(HAL_UART_Receive_IT(&handle, got.data(), 2), HAL_OK);
        r.peer.send(c.sent);
        r.cpu.run_for(1 * ms);
        EXPECT_EQ(handle.RxState, HAL_UART_STATE_READY);
        EXPECT_EQ(handle.ErrorCode, HAL_UART_ERROR_NONE);
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + c.stored.size()), c.stored);
        EXPECT_EQ(got[c.stored.size()], 0xEE) << "written past the transfer";
    }
    EXPECT_TRUE(r.board.warnings().empty()) << r.board.warnings_text();
}

}  // namespace
