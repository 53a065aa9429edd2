// Send_UART2 as a job: refused starts, the 4 ms-per-byte time-out counted from the first
// waiting pass, completion seen on that pass, and callbacks for other USARTs ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Commu_UART2.h"
#include "H_F4_UART2.h"
#include "board.hpp"
#include "hal.h"
#include "native_cpu.hpp"
#include "serial_peer.hpp"

using namespace sim;

namespace {

struct Sender {
    Board board;
    NativeCpu cpu{board};
    ScriptedPeer peer{board};
    std::uint8_t job = 0;

    explicit Sender(bool init = true) {
        (void)HAL_Init();
        if (init) {
            EXPECT_EQ(Init_Commu_UART2(115200), 0);
        }
    }
    void fill(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            GLB_uint8_Tx2_Buffer[i] = static_cast<std::uint8_t>('a' + i % 26);
        GLB_uint16_vTx2_Transfer = static_cast<std::uint16_t>(n);
    }
    // Passes in job number 2, one per `pass` of board time, until the job ends. Gives the
    // result and the ticks from the first pass in job number 2 to the last.
    std::pair<int, std::uint32_t> wait(Time pass, Time limit) {
        EXPECT_EQ(job, 2);
        const std::uint32_t t0 = HAL_GetTick();
        const Time end = board.now() + limit;
        for (;;) {
            const int r = Send_UART2(&job);
            if (r != -1) return {r, HAL_GetTick() - t0};
            if (board.now() >= end) return {-1, HAL_GetTick() - t0};
            cpu.run_for(pass);
        }
    }
};

}  // namespace

TEST(UartSend, ZeroLengthIsRefusedOnTheSecondCall) {
    Sender s;
    s.fill(0);
    EXPECT_EQ(Send_UART2(&s.job), -1);
    EXPECT_EQ(Send_UART2(&s.job), 1);
    EXPECT_EQ(s.job, 0);
    s.cpu.run_for(1 * ms);
    EXPECT_TRUE(s.peer.received().empty());
}

TEST(UartSend, PortDownIsRefusedAtOnce) {
    Sender s(false);
    s.fill(5);
    EXPECT_EQ(Send_UART2(&s.job), -1);
    EXPECT_EQ(Send_UART2(&s.job), 1);
    EXPECT_EQ(s.job, 0);
}

TEST(UartSend, CompletionBeforeTheFirstWaitingPassIsReportedOnIt) {
    Sender s;
    s.fill(1);
    EXPECT_EQ(Send_UART2(&s.job), -1);
    EXPECT_EQ(Send_UART2(&s.job), -1);
    s.cpu.run_for(1 * ms);  // the byte has left the line
    EXPECT_EQ(GLB_uint16_vTx2_Counter, 1);
    EXPECT_EQ(Send_UART2(&s.job), 0);
    EXPECT_EQ(s.job, 0);
    EXPECT_EQ(s.peer.text(), "a");
}

TEST(UartSend, CompletionIsOnlyWhenTheLastByteHasLeftTheLine) {
    Sender s;
    s.fill(26);
    ASSERT_EQ(Send_UART2(&s.job), -1);
    ASSERT_EQ(Send_UART2(&s.job), -1);
    const auto [r, ticks] = s.wait(10 * us, 100 * ms);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(s.peer.text(), "abcdefghijklmnopqrstuvwxyz");
    EXPECT_GE(s.board.now(), s.peer.received().back().time);
    EXPECT_TRUE(s.board.warnings().empty()) << s.board.warnings_text();
}

// A transmission whose completion never comes: the core cannot service USART2.
TEST(UartSend, TimeOutIsFourTicksPerByteFromTheFirstWaitingPass) {
    Sender s;
    s.fill(1);
    ASSERT_EQ(Send_UART2(&s.job), -1);
    s.board.usart2.hold_service_until(s.board.now() + 1 * sec);
    ASSERT_EQ(Send_UART2(&s.job), -1);
    const auto [r, ticks] = s.wait(100 * us, 100 * ms);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(ticks, 5u) << "more than 4 ticks after the first pass in job number 2";
    EXPECT_EQ(s.job, 0);
}

TEST(UartSend, PortTakenDownDuringTheSendEndsWithTheTimeOut) {
    Sender s;
    s.fill(100);
    ASSERT_EQ(Send_UART2(&s.job), -1);
    ASSERT_EQ(Send_UART2(&s.job), -1);
    s.peer.send_faulty('!', LineFault::framing, 2 * ms);
    const auto [r, ticks] = s.wait(1 * ms, 2 * sec);
    EXPECT_EQ(r, 1);
    EXPECT_GE(ticks, 401u);
    EXPECT_LE(ticks, 402u);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 0);
    EXPECT_LT(s.peer.received().size(), 100u) << "the transmission stopped with the port";
    EXPECT_TRUE(s.board.warnings().empty()) << s.board.warnings_text();
}

// Each callback acts only for USART2's handle.
TEST(UartSend, CallbacksForAnotherUsartChangeNothing) {
    Sender s;
    UART_HandleTypeDef usart3 = {};
    usart3.Instance = reinterpret_cast<USART_TypeDef*>(0x40004800);
    GLB_uint16_vTx2_Transfer = 9;
    GLB_uint16_vTx2_Counter = 0;
    GLB_int16_vUART2_ReceiveEndTime = -1;
    GLB_uint8_Buffer_UART2[0] = 'z';
    HAL_UART_TxCpltCallback(&usart3);
    HAL_UART_RxCpltCallback(&usart3);
    HAL_UART_ErrorCallback(&usart3);
    EXPECT_EQ(GLB_uint16_vTx2_Counter, 0);
    EXPECT_EQ(GLB_uint16_vRx2_Counter, 0);
    EXPECT_EQ(GLB_int16_vUART2_ReceiveEndTime, -1);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 1);
    EXPECT_TRUE(s.board.usart2.listening());
}

TEST(UartSend, UnknownJobNumberIsOneAndResets) {
    Sender s;
    s.job = 3;
    EXPECT_EQ(Send_UART2(&s.job), 1);
    EXPECT_EQ(s.job, 0);
}
