// The USART2 model and its line, driven register by register: the bit rate BRR and PCLK1
// give, what a receiver at another rate makes of it, RXNE/ORE, the error flags and their
// clearing sequences, TXE/TC timing, the interrupt request, the pins, the RCC reset.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "hal.h"
#include "hw.hpp"
#include "native_cpu.hpp"
#include "regs/rcc.hpp"
#include "regs/usart.hpp"
#include "serial_peer.hpp"

using namespace sim;

namespace {

constexpr std::uint32_t kSR = usart::USART2_BASE + usart::SR;
constexpr std::uint32_t kDR = usart::USART2_BASE + usart::DR;
constexpr std::uint32_t kBRR = usart::USART2_BASE + usart::BRR;
constexpr std::uint32_t kCR1 = usart::USART2_BASE + usart::CR1;
constexpr std::uint64_t kPclk1 = 16000000;  // HSI after reset, no prescaler
constexpr std::uint32_t kBrr115200 = 139;   // 16 MHz / 139 = 115108 baud

void route_pins(bool tx, bool rx) {
    GPIO_InitTypeDef pin = {};
    pin.Pull = GPIO_PULLUP;
    pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    pin.Alternate = GPIO_AF7_USART2;
    pin.Pin = GPIO_PIN_2;
    pin.Mode = tx ? GPIO_MODE_AF_PP : GPIO_MODE_INPUT;
    HAL_GPIO_Init(GPIOA, &pin);
    pin.Pin = GPIO_PIN_3;
    pin.Mode = rx ? GPIO_MODE_AF_PP : GPIO_MODE_INPUT;
    HAL_GPIO_Init(GPIOA, &pin);
}

struct Line {
    Board board;
    NativeCpu cpu{board};
    ScriptedPeer peer{board};
    std::vector<SignalChange> pa2;

    explicit Line(std::uint32_t brr = kBrr115200, std::uint32_t cr1 = 0, bool tx = true,
                  bool rx = true) {
        board.on_signal([this](const SignalChange& c) {
            if (c.name == "PA2") pa2.push_back(c);
        });
        hw::set(rcc::AHB1ENR, rcc::AHB1ENR_GPIOAEN);
        hw::set(rcc::APB1ENR, rcc::APB1ENR_USART2EN);
        route_pins(tx, rx);
        hw::write(kBRR, brr);
        hw::write(kCR1, usart::CR1_UE | usart::CR1_TE | usart::CR1_RE | cr1);
        cpu.run_for(200 * us);  // the idle frame that enabling the transmitter sends
    }

    // Polls TXE like a simple sender and writes each byte.
    void send(const std::vector<std::uint8_t>& bytes) {
        for (auto b : bytes) {
            while (!(hw::read(kSR) & usart::SR_TXE)) {
            }
            hw::write(kDR, b);
        }
    }
    // Polls RXNE like a simple receiver until `n` bytes came or `limit` passed; keeps the
    // error flags each byte came with.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> receive(std::size_t n, Time limit) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
        const Time end = board.now() + limit;
        while (got.size() < n && board.now() < end) {
            const std::uint32_t sr = hw::read(kSR);
            if (sr & usart::SR_RXNE) got.emplace_back(hw::read(kDR), sr & 0xF);
        }
        return got;
    }
};

}  // namespace

// One table for both directions: what a receiver at 115200 (16x oversampling) makes of a
// sender off by some percent, and the other way round. Back-to-back zero bytes are the
// hard case: a slid stop-bit sample lands in the next start bit.
struct RateCase {
    const char* name;
    std::uint32_t brr;
    bool clean;
};

class UartRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(UartRate, ReceiversAtTheirOwnRateSeeWhatTheMismatchGives) {
    const RateCase c = GetParam();
    Line line(c.brr);
    const std::vector<std::uint8_t> zeros(16, 0x00);

    line.send(zeros);
    line.cpu.run_for(5 * ms);
    const auto& got = line.peer.received();
    ASSERT_FALSE(got.empty());
    bool peer_clean = got.size() == zeros.size() && line.peer.errors() == 0;
    for (const auto& b : got) peer_clean = peer_clean && b.data == 0;
    EXPECT_EQ(peer_clean, c.clean) << line.peer.errors() << " errors in " << got.size();
    // The frames leave at the rate BRR and PCLK1 give: ten bits of BRR bus clocks.
    if (got.size() >= 2 && c.clean) {
        EXPECT_EQ(got[1].start - got[0].start, 10 * cycles_to_time(c.brr, kPclk1));
    }

    line.peer.send(zeros);
    const auto in = line.receive(zeros.size(), 5 * ms);
    bool usart_clean = in.size() == zeros.size();
    for (const auto& [data, errors] : in) usart_clean = usart_clean && data == 0 && errors == 0;
    EXPECT_EQ(usart_clean, c.clean);
    EXPECT_TRUE(line.board.warnings().empty()) << line.board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Offsets, UartRate,
                         ::testing::Values(RateCase{"exact", kBrr115200, true},  // -0.08 %
                                           RateCase{"fast_2_9pct", 135, true},   // +2.9 %
                                           RateCase{"slow_2_8pct", 143, true},   // -2.8 %
                                           RateCase{"fast_6_1pct", 131, false},  // +6.1 %
                                           RateCase{"slow_6_8pct", 149, false},  // -6.8 %
                                           RateCase{"twice_as_fast", 69,
                                                    false}),  // a divider for 230400
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UartModel, ByteArrivingWhileRxneIsSetOverrunsAndTheClearingSequenceIsSrThenDr) {
    Line line;
    line.peer.send(std::string("A"));
    line.cpu.run_for(200 * us);
    EXPECT_EQ(hw::read(kSR) & (usart::SR_RXNE | usart::SR_ORE), usart::SR_RXNE);
    // SR was read before B arrived: that read did not see ORE, so the DR read leaves it.
    line.peer.send(std::string("B"));
    line.cpu.run_for(200 * us);
    EXPECT_EQ(line.board.usart2.peek_sr() & usart::SR_ORE, usart::SR_ORE);
    EXPECT_EQ(hw::read(kDR), std::uint32_t{'A'});  // the old byte stays, B is lost
    EXPECT_EQ(line.board.usart2.peek_sr() & (usart::SR_RXNE | usart::SR_ORE), usart::SR_ORE);
    // While ORE stands, nothing is received.
    line.peer.send(std::string("C"));
    line.cpu.run_for(200 * us);
    EXPECT_EQ(line.board.usart2.peek_sr() & usart::SR_RXNE, 0u);
    EXPECT_EQ(hw::read(kSR) & usart::SR_ORE, usart::SR_ORE);
    (void)hw::read(kDR);
    EXPECT_EQ(line.board.usart2.peek_sr() & usart::SR_ORE, 0u);
    line.peer.send(std::string("D"));
    const auto in = line.receive(1, 1 * ms);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].first, std::uint32_t{'D'});
    EXPECT_TRUE(line.board.warnings().empty()) << line.board.warnings_text();
}

struct FaultCase {
    const char* name;
    LineFault fault;
    std::uint32_t flag;
    bool parity;
};

class UartFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(UartFault, ComesWithRxneAndClearsBySrThenDr) {
    const FaultCase c = GetParam();
    // With parity: 9-bit frames, 8 data bits and even parity.
    Line line(kBrr115200, c.parity ? usart::CR1_M | usart::CR1_PCE : 0);
    if (c.parity) {
        LineFormat f = line.peer.format();
        f.data_bits = 9;
        f.parity = true;
        line.peer.set_format(f);
    }
    line.peer.send_faulty(0x5A, c.fault);
    line.cpu.run_for(300 * us);
    const std::uint32_t sr = hw::read(kSR);
    EXPECT_EQ(sr & (usart::SR_RXNE | 0xF), usart::SR_RXNE | c.flag);
    const std::uint32_t data = hw::read(kDR);
    // Noise: the majority of three samples still reads the byte. Parity: 8 data bits.
    if (c.fault != LineFault::framing) {
        EXPECT_EQ(data & 0xFF, 0x5Au);
    }
    EXPECT_EQ(line.board.usart2.peek_sr() & 0x2F, 0u);
    line.peer.send(std::vector<std::uint8_t>{0x5A});
    const auto in = line.receive(1, 1 * ms);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].second, 0u);
    EXPECT_TRUE(line.board.warnings().empty()) << line.board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UartFault,
    ::testing::Values(FaultCase{"framing", LineFault::framing, usart::SR_FE, false},
                      FaultCase{"noise", LineFault::noise, usart::SR_NF, false},
                      FaultCase{"parity", LineFault::parity, usart::SR_PE, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UartModel, TxeAndTcFollowTheFramesAtTheProgrammedRate) {
    Line line;
    const Time frame = 10 * cycles_to_time(kBrr115200, kPclk1);
    EXPECT_EQ(hw::read(kSR) & usart::SR_TC, usart::SR_TC);  // seen by this read ...
    const Time t0 = line.board.now();
    hw::write(kDR, 'x');  // ... so this write clears TC
    EXPECT_EQ(line.board.usart2.peek_sr() & (usart::SR_TXE | usart::SR_TC), usart::SR_TXE);
    hw::write(kDR, 'y');  // waits behind x
    EXPECT_EQ(line.board.usart2.peek_sr() & usart::SR_TXE, 0u);
    line.cpu.run_until(t0 + frame + 1 * us);
    EXPECT_EQ(line.board.usart2.peek_sr() & (usart::SR_TXE | usart::SR_TC), usart::SR_TXE);
    line.cpu.run_until(t0 + 2 * frame + 1 * us);
    EXPECT_EQ(line.board.usart2.peek_sr() & usart::SR_TC, usart::SR_TC);
    EXPECT_EQ(line.peer.text(), "xy");
    EXPECT_TRUE(line.board.warnings().empty()) << line.board.warnings_text();
}

// TC clears only by an SR read that saw it set, followed by a DR write: a write with no such
// read before it leaves TC set, and so does a read made while TC was still 0.
TEST(UartModel, TcClearsOnlyBySrReadThenDrWrite) {
    Line line;
    const Time frame = 10 * cycles_to_time(kBrr115200, kPclk1);
    const auto tc = [&] { return (line.board.usart2.peek_sr() & usart::SR_TC) != 0; };
    ASSERT_TRUE(tc());
    hw::write(kDR, 'a');  // no SR read before it
    EXPECT_TRUE(tc()) << "a DR write alone cleared TC";
    line.cpu.run_for(frame + 1 * us);
    (void)hw::read(kSR);  // sees TC
    hw::write(kDR, 'b');
    EXPECT_FALSE(tc());
    (void)hw::read(kSR);  // while 'b' goes out: TC is 0
    line.cpu.run_for(frame + 1 * us);
    ASSERT_TRUE(tc());
    hw::write(kDR, 'c');  // the read before it saw TC at 0
    EXPECT_TRUE(tc()) << "TC cleared by a read that had not seen it";
    line.cpu.run_for(frame + 1 * us);
    EXPECT_EQ(line.peer.text(), "abc");
    EXPECT_TRUE(line.board.warnings().empty()) << line.board.warnings_text();
}

// PA3 without a pull-up and with nothing driving the line floats: enabling the receiver on
// it is warned of. A pull-up, or a peer driving the line, holds it high.
TEST(UartModel, ReceiverOnAFloatingInputWarns) {
    struct Case {
        std::uint32_t pull;
        bool peer;
        bool warns;
    };
    const Case cases[] = {{GPIO_NOPULL, false, true},
                          {GPIO_PULLDOWN, false, true},
                          {GPIO_PULLUP, false, false},
                          {GPIO_NOPULL, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pull " << c.pull << (c.peer ? ", a peer" : ""));
        Board board;
        NativeCpu cpu(board);
        std::optional<ScriptedPeer> peer;
        if (c.peer) peer.emplace(board);
        hw::set(rcc::AHB1ENR, rcc::AHB1ENR_GPIOAEN);
        hw::set(rcc::APB1ENR, rcc::APB1ENR_USART2EN);
        GPIO_InitTypeDef pin = {};
        pin.Pin = GPIO_PIN_3;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Pull = c.pull;
        pin.Alternate = GPIO_AF7_USART2;
        HAL_GPIO_Init(GPIOA, &pin);
        hw::write(kBRR, kBrr115200);
        hw::write(kCR1, usart::CR1_UE | usart::CR1_RE);
        ASSERT_EQ(board.warnings().size(), c.warns ? 1u : 0u) << board.warnings_text();
        if (c.warns) {
            EXPECT_NE(board.warnings()[0].text.find("PA3 floating"), std::string::npos);
        }
    }
}

TEST(UartModel, EnablingTheTransmitterSendsAnIdleFrameFirst) {
    Board board;
    NativeCpu cpu(board);
    ScriptedPeer peer(board);
    hw::set(rcc::AHB1ENR, rcc::AHB1ENR_GPIOAEN);
    hw::set(rcc::APB1ENR, rcc::APB1ENR_USART2EN);
    route_pins(true, true);
    hw::write(kBRR, kBrr115200);
    hw::write(kCR1, usart::CR1_UE | usart::CR1_TE);
    const Time t0 = board.now();
    hw::write(kDR, 'i');
    cpu.run_for(1 * ms);
    ASSERT_EQ(peer.text(), "i");
    const Time frame = 10 * cycles_to_time(kBrr115200, kPclk1);
    EXPECT_GE(peer.received()[0].start, t0 + frame - 1 * us);
    EXPECT_LE(peer.received()[0].start, t0 + frame + 1 * us);
}

TEST(UartModel, FrameBitsShowOnPa2AtBitTimes) {
    Line line;
    line.pa2.clear();
    const Time t0 = line.board.now();
    hw::write(kDR, 0x55);  // LSB first: 1 0 1 0 1 0 1 0 after the start bit
    line.cpu.run_for(1 * ms);
    const Time bit = cycles_to_time(kBrr115200, kPclk1);
    ASSERT_EQ(line.pa2.size(), 10u);  // every bit boundary is an edge, stop included
    for (std::size_t i = 0; i < line.pa2.size(); ++i) {
        EXPECT_EQ(line.pa2[i].level, i % 2 == 1) << i;
        EXPECT_NEAR(static_cast<double>(line.pa2[i].time - t0), static_cast<double>(i * bit),
                    static_cast<double>(us));
    }
}

TEST(UartModel, InterruptRequestFollowsFlagsAndEnables) {
    Line line;
    auto irq = [&] { return line.board.nvic.line(38); };
    line.peer.send(std::string("A"));
    line.cpu.run_for(200 * us);
    EXPECT_FALSE(irq()) << "RXNE without RXNEIE";
    hw::set(kCR1, usart::CR1_RXNEIE);
    EXPECT_TRUE(irq());
    // An overrun that no SR read has seen keeps the request up after RXNE is gone: a
    // handler that never clears ORE would be entered again and again.
    line.peer.send(std::string("B"));
    line.cpu.run_for(200 * us);
    (void)hw::read(kDR);
    EXPECT_TRUE(irq());
    (void)hw::read(kSR);
    (void)hw::read(kDR);
    EXPECT_FALSE(irq());
    hw::set(kCR1, usart::CR1_TXEIE);
    EXPECT_TRUE(irq()) << "TXE with TXEIE";
    hw::clear(kCR1, usart::CR1_TXEIE);
    EXPECT_FALSE(irq());
    hw::set(kCR1, usart::CR1_TCIE);
    EXPECT_TRUE(irq()) << "TC with TCIE";
    EXPECT_TRUE(line.board.warnings().empty()) << line.board.warnings_text();
}

TEST(UartModel, SrWritesClearOnlyTheWriteZeroFlagsAndWarnOnReadOnlyOnes) {
    Line line;
    line.peer.send(std::string("A"));
    line.cpu.run_for(200 * us);
    line.peer.send(std::string("B"));
    line.cpu.run_for(200 * us);     // RXNE and ORE
    hw::write(kSR, ~usart::SR_TC);  // the usual way to clear one flag: only TC goes
    EXPECT_EQ(line.board.usart2.peek_sr() & (usart::SR_RXNE | usart::SR_ORE | usart::SR_TC),
              usart::SR_RXNE | usart::SR_ORE);
    EXPECT_TRUE(line.board.warnings().empty()) << line.board.warnings_text();
    hw::write(kSR, 0);  // RXNE clears; ORE is read-only and stays
    EXPECT_EQ(line.board.usart2.peek_sr() & (usart::SR_RXNE | usart::SR_ORE), usart::SR_ORE);
    EXPECT_EQ(line.board.warnings().size(), 1u) << line.board.warnings_text();
}

TEST(UartModel, NothingCrossesPinsThatAreNotRoutedToAf7) {
    Line line(kBrr115200, 0, false, false);
    hw::write(kDR, 'x');
    line.cpu.run_for(1 * ms);
    EXPECT_EQ(line.board.usart2.peek_sr() & usart::SR_TC, usart::SR_TC);  // it was sent ...
    EXPECT_TRUE(line.peer.received().empty());                            // ... into nothing
    line.peer.send(std::string("y"));
    line.cpu.run_for(1 * ms);
    EXPECT_EQ(line.board.usart2.peek_sr() & usart::SR_RXNE, 0u);
    EXPECT_FALSE(line.board.usart2.listening());
}

TEST(UartModel, RccResetCutsTheFrameAndRestoresResetValues) {
    Line line;
    line.pa2.clear();
    hw::write(kDR, 0x00);
    line.cpu.run_for(20 * us);  // inside the data bits: the line is low
    hw::set(rcc::APB1RSTR, rcc::APB1RSTR_USART2RST);
    hw::clear(rcc::APB1RSTR, rcc::APB1RSTR_USART2RST);
    const Time cut = line.board.now();
    line.cpu.run_for(1 * ms);
    ASSERT_FALSE(line.pa2.empty());
    EXPECT_TRUE(line.pa2.back().level);
    EXPECT_LE(line.pa2.back().time, cut);
    EXPECT_EQ(hw::read(kSR), usart::SR_TXE | usart::SR_TC);
    EXPECT_EQ(hw::read(kCR1), 0u);
    EXPECT_EQ(hw::read(kBRR), 0u);
    // The peer saw a frame broken off: not a clean zero byte.
    ASSERT_EQ(line.peer.received().size(), 1u);
    EXPECT_FALSE(line.peer.received()[0].ok() && line.peer.received()[0].data == 0);
}

TEST(UartModel, BaudDividerOfTheHalMatchesTheRateTheModelRuns) {
    // The divider the HAL computes for the real clock tree, against the model's rate.
    static_assert(UART_BRR(45000000, 115200, false) == 0x187);
    static_assert(UART_BRR(45000000, 115200, true) == ((48u << 4) | 7u));
    static_assert(UART_BaudErrorPpm(45000000, 115200) > -1000 &&
                  UART_BaudErrorPpm(45000000, 115200) < 0);  // 115089.5 baud: -0.096 %
    Line line(UART_BRR(static_cast<std::uint32_t>(kPclk1), 115200, false));
    EXPECT_EQ(line.board.usart2.bit_time(), cycles_to_time(kBrr115200, kPclk1));
    // With 8x oversampling the same rate comes from mantissa and a 3-bit fraction.
    hw::write(kCR1, 0);
    hw::write(kBRR, UART_BRR(static_cast<std::uint32_t>(kPclk1), 115200, true));
    hw::write(kCR1, usart::CR1_OVER8);
    EXPECT_EQ(line.board.usart2.bit_time(), cycles_to_time(kBrr115200, kPclk1));
}
