// The USART2 port (H_F4_UART2 with its callbacks and the HAL under it) on the board model,
// bytes from the scripted peer: framing by silence, the hand-over, line errors, the
// platform's states around the callbacks, and the port coming back after an error.
#include <gtest/gtest.h>

#include <cstring>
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

std::vector<std::uint8_t> counting(std::size_t n, unsigned seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

struct Port {
    Board board;
    NativeCpu cpu{board};
    ScriptedPeer peer{board};
    std::vector<std::uint8_t> dest = std::vector<std::uint8_t>(UART2_BUFFER_SIZE, 0xEE);
    std::uint8_t job = 0;

    explicit Port(bool init = true) {
        (void)HAL_Init();
        if (init) {
            EXPECT_EQ(Init_Commu_UART2(115200), 0);
            EXPECT_EQ(GLB_int16_vUART2_InitDone, 1);
        }
    }
    // One Receive_UART2 call per 100 us of board time, as a busy main loop makes them,
    // until it gives something other than -1 or `limit` has passed (then -1).
    int16_t receive(Time limit) {
        const Time end = board.now() + limit;
        while (board.now() < end) {
            const int16_t r = Receive_UART2(&job, dest.data());
            if (r != -1) return r;
            cpu.run_for(100 * us);
        }
        return -1;
    }
    std::vector<std::uint8_t> message(int16_t n) const {
        return {dest.begin(), dest.begin() + (n > 0 ? n : 0)};
    }
    // Every message that comes within `limit`.
    std::vector<std::string> messages(Time limit) {
        std::vector<std::string> out;
        const Time end = board.now() + limit;
        while (board.now() < end) {
            const int16_t n = receive(end - board.now());
            if (n > 0) out.emplace_back(dest.begin(), dest.begin() + n);
        }
        return out;
    }
};

}  // namespace

TEST(UartPort, MessageEndsOnThe50thSilentTickAndTheFirstCallOnlyArms) {
    Port p;
    p.peer.send(std::string("abc"));
    const Time last_byte = p.peer.line_free_at();
    ASSERT_TRUE(p.cpu.run_until_true([] { return GLB_int16_vUART2_ReceiveEndTime == 0; }, 100 * ms,
                                     100 * us));
    // Within a tick of 50 ms after the byte: 49 to 50 ms of silence.
    EXPECT_GE(p.board.now() - last_byte, 49 * ms - 100 * us);
    EXPECT_LE(p.board.now() - last_byte, 50 * ms + 100 * us);
    EXPECT_EQ(Receive_UART2(&p.job, p.dest.data()), -1);  // only arms, message waiting
    EXPECT_EQ(p.job, 1);
    EXPECT_EQ(Receive_UART2(&p.job, p.dest.data()), 3);
    EXPECT_EQ(p.job, 0);
    EXPECT_EQ(p.message(3), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(GLB_int16_vUART2_ReceiveEndTime, -1);
    EXPECT_EQ(p.dest[3], 0xEE) << "nothing written after the message";
    EXPECT_TRUE(p.board.warnings().empty()) << p.board.warnings_text();
}

struct GapCase {
    const char* name;
    Time gap;
    std::vector<std::string> messages;
};

class UartFraming : public ::testing::TestWithParam<GapCase> {};

TEST_P(UartFraming, SilenceBetweenBurstsDecides) {
    Port p;
    p.peer.send(std::string("abc"));
    p.peer.send(std::string("def"), GetParam().gap);
    EXPECT_EQ(p.messages(300 * ms), GetParam().messages);
    EXPECT_TRUE(p.board.warnings().empty()) << p.board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Gaps, UartFraming,
                         ::testing::Values(GapCase{"gap_49ms_continues", 49 * ms, {"abcdef"}},
                                           GapCase{"gap_51ms_splits", 51 * ms, {"abc", "def"}},
                                           // Carriage return, line feed and zero frame nothing.
                                           GapCase{"no_gap", 0, {"abcdef"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UartPort, BurstOf3000GivesItsFirst2048BytesEnding50TicksAfterTheLast) {
    Port p;
    const auto burst = counting(3000);
    p.peer.send(burst);
    const Time last_byte = p.peer.line_free_at();
    const int16_t n = p.receive(1 * sec);
    EXPECT_EQ(n, 2048);
    EXPECT_EQ(p.message(n), std::vector<std::uint8_t>(burst.begin(), burst.begin() + 2048));
    EXPECT_GE(p.board.now() - last_byte, 49 * ms - 100 * us);
    EXPECT_LE(p.board.now() - last_byte, 50 * ms + 200 * us);
    EXPECT_EQ(GLB_uint16_vRx2_Counter, 0);
}

TEST(UartPort, TwoBurstsBeforeTheHandOverComeAsOneMessage) {
    Port p;
    p.peer.send(std::string("first "));
    p.peer.send(std::string("second"), 80 * ms);
    p.cpu.run_for(250 * ms);  // both complete, nobody takes them
    EXPECT_EQ(p.messages(1 * ms), (std::vector<std::string>{"first second"}));
}

TEST(UartPort, DestinationKeepsWhatALongerMessageLeftBeyondTheNewOne) {
    Port p;
    const auto first = counting(27, 100);
    p.peer.send(first);
    ASSERT_EQ(p.receive(200 * ms), 27);
    p.peer.send(std::string("seven!!"));
    ASSERT_EQ(p.receive(200 * ms), 7);
    EXPECT_EQ(std::string(p.dest.begin(), p.dest.begin() + 7), "seven!!");
    EXPECT_EQ(std::vector<std::uint8_t>(p.dest.begin() + 7, p.dest.begin() + 27),
              std::vector<std::uint8_t>(first.begin() + 7, first.end()));
}

struct ErrorCase {
    const char* name;
    LineFault fault;  // none: an overrun
};

void inject(ScriptedPeer& peer, const ErrorCase& c, Time gap = 0) {
    if (c.fault == LineFault::none) {
        peer.send_overrun(std::vector<std::uint8_t>{0x31, 0x32}, gap);
    } else {
        peer.send_faulty(0x33, c.fault, gap);
    }
}

class UartLineError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UartLineError, WhileReceivingTakesThePortDownAndDropsTheMessage) {
    Port p;
    p.peer.send(std::string("broken request"));
    inject(p.peer, GetParam());
    EXPECT_EQ(p.receive(200 * ms), -2);
    EXPECT_EQ(p.job, 0);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 0);
    EXPECT_EQ(GLB_uint16_vRx2_Counter, 0);
    EXPECT_EQ(Handle_UART2.gState, HAL_UART_STATE_RESET);
    EXPECT_FALSE(p.board.usart2.listening());
    EXPECT_FALSE(p.board.nvic.enabled_irq(38));
    // While down, nothing is received; brought up again, the next message is whole.
    p.peer.send(std::string("lost"));
    p.cpu.run_for(100 * ms);
    ASSERT_EQ(Init_Commu_UART2(115200), 0);
    p.peer.send(std::string("next"));
    EXPECT_EQ(p.messages(200 * ms), (std::vector<std::string>{"next"}));
    EXPECT_TRUE(p.board.warnings().empty()) << p.board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UartLineError,
                         ::testing::Values(ErrorCase{"framing", LineFault::framing},
                                           ErrorCase{"noise", LineFault::noise},
                                           ErrorCase{"overrun", LineFault::none}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UartPort, ByteOfAnErrorIsDeliveredBeforeTheErrorCallback) {
    Port p;
    ASSERT_EQ(GLB_int16_vUART2_ReceiveEndTime, -1);
    p.peer.send_faulty('x', LineFault::framing);
    p.cpu.run_for(1 * ms);
    // The receive callback ran for the byte (the countdown restarted from idle) and only
    // then did the error callback take the port down and clear the count.
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 0);
    EXPECT_GE(GLB_int16_vUART2_ReceiveEndTime, 48);
    EXPECT_EQ(GLB_uint8_Rx2_Buffer[0], 'x');
    EXPECT_EQ(GLB_uint16_vRx2_Counter, 0);
}

// The platform's side alone: with the init-done flag at 0 the error callback does
// nothing, so what HAL_UART_IRQHandler left behind can be looked at.
TEST(UartPort, AnOverrunEndsTheReceptionOtherErrorsLeaveItArmed) {
    Port p;
    GLB_int16_vUART2_InitDone = 0;
    p.peer.send_faulty('f', LineFault::framing);
    p.cpu.run_for(1 * ms);
    EXPECT_EQ(Handle_UART2.RxState, HAL_UART_STATE_BUSY_RX) << "re-armed by the callback";
    EXPECT_EQ(Handle_UART2.ErrorCode & HAL_UART_ERROR_FE, HAL_UART_ERROR_FE);
    p.peer.send_overrun(std::vector<std::uint8_t>{'o', 'p'});
    p.cpu.run_for(1 * ms);
    EXPECT_EQ(Handle_UART2.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(Handle_UART2.ErrorCode & HAL_UART_ERROR_ORE, HAL_UART_ERROR_ORE);
    EXPECT_EQ(GLB_uint8_Rx2_Buffer[1], 'o') << "the byte before the overrun came first";
    EXPECT_FALSE(p.board.nvic.line(38)) << "ORE was cleared, or the interrupt would storm";
    EXPECT_EQ(HAL_UART_Receive_IT(&Handle_UART2, GLB_uint8_Buffer_UART2, 1), HAL_OK);
    EXPECT_EQ(HAL_UART_Receive_IT(&Handle_UART2, GLB_uint8_Buffer_UART2, 1), HAL_BUSY);
    EXPECT_TRUE(p.board.warnings().empty()) << p.board.warnings_text();
}

// The host keeps sending while the port comes up: the overrun is pending when reception
// is armed. The port must end up down (and so restarted), not up but deaf.
TEST(UartPort, ErrorPendingAtTheArmingLeavesThePortDownNotDead) {
    Port p(false);
    GLB_int16_vUART2_ReceiveEndTimeVal = 50;
    Handle_UART2.Instance = USART2;
    Handle_UART2.Init = UART_InitTypeDef{
        115200,          UART_WORDLENGTH_8B,  UART_STOPBITS_1,     UART_PARITY_NONE,
        UART_MODE_TX_RX, UART_HWCONTROL_NONE, UART_OVERSAMPLING_16};
    ASSERT_EQ(HAL_UART_Init(&Handle_UART2), HAL_OK);
    p.peer.send(std::string("12"));
    p.cpu.run_for(1 * ms);
    ASSERT_EQ(Init_Commu_UART2(115200), 0);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 0);
    EXPECT_EQ(Handle_UART2.gState, HAL_UART_STATE_RESET);
    // The communication job's next round finds it down and brings it up.
    ASSERT_EQ(Init_Commu_UART2(115200), 0);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 1);
    p.peer.send(std::string("hello"));
    EXPECT_EQ(p.messages(200 * ms), (std::vector<std::string>{"hello"}));
}

TEST(UartPort, WithParityTheFrameCarriesEightDataBitsAndABadParityTakesThePortDown) {
    Port p(false);
    GLB_int16_vUART2_ReceiveEndTimeVal = 50;
    ASSERT_EQ(Initialize_UARTx(USART2, &Handle_UART2, 115200, UART_PARITY_EVEN,
                               GLB_uint8_Buffer_UART2, &GLB_int16_vUART2_InitDone),
              0);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 1);
    LineFormat f = p.peer.format();
    f.data_bits = 9;
    f.parity = true;
    p.peer.set_format(f);
    p.peer.send(std::vector<std::uint8_t>{0xC3});
    EXPECT_EQ(p.receive(200 * ms), 1);
    EXPECT_EQ(p.dest[0], 0xC3);
    p.peer.send_faulty(0xC3, LineFault::parity);
    EXPECT_EQ(p.receive(200 * ms), -2);
    EXPECT_TRUE(p.board.warnings().empty()) << p.board.warnings_text();
}

TEST(UartPort, ReceiveWithThePortDownOrAnUnknownJobNumber) {
    Port p(false);
    std::uint8_t job = 0;
    EXPECT_EQ(Receive_UART2(&job, p.dest.data()), -1);
    EXPECT_EQ(Receive_UART2(&job, p.dest.data()), -2);
    EXPECT_EQ(job, 0);
    job = 7;
    EXPECT_EQ(Receive_UART2(&job, p.dest.data()), 0);
    EXPECT_EQ(job, 0);
}

// With nothing on the line (no adapter, no probe) the receiver's input must still rest high:
// the port's own pull-up on PA3 holds it, or it floats and picks up noise.
TEST(UartPort, ReceiverInputRestsOnItsPullUpWhenNothingDrivesTheLine) {
    Board board;
    NativeCpu cpu(board);
    (void)HAL_Init();
    ASSERT_EQ(Init_Commu_UART2(115200), 0);
    cpu.run_for(10 * ms);
    EXPECT_TRUE(board.usart2.listening());
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}
