// The GPIO port model and the HAL's pin set-up against it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.hpp"
#include "hal.h"
#include "hw.hpp"
#include "native_cpu.hpp"
#include "regs/gpio.hpp"
#include "regs/rcc.hpp"

using namespace sim;
using Mode = Gpio::Mode;
using Pull = Gpio::Pull;

namespace {

// A board, its CPU and a log of reported signals. The callback holds this, so the object must not
// be copied or moved. Members are built top down, and cpu needs a finished board.
struct GpioBoard {
    Board board;
    NativeCpu cpu{board};
    std::vector<SignalChange> signals;
    GpioBoard() {
        board.on_signal([this](const SignalChange& c) { signals.push_back(c); });
    }
    // Ports count from A as 0, so 2 is port C and 7 is port H; the index is not range checked
    // here.
    Gpio& port(int p) { return *board.gpio[p]; }
};

// Call this before touching a port: a write to an unclocked port is logged as a warning, and the
// closing checks for an empty log would fail.
void clocks_on(std::uint32_t bits) {
    hw::set(rcc::AHB1ENR, bits);
}

constexpr std::uint32_t kAllPorts = 0xFF;

}  // namespace

// Raw registers and the decoded view must agree. In port A's MODER, 0xA8000000 has bits 31, 29 and
// 27 set, which puts binary 10, alternate function, into the two-bit fields of pins 15, 14 and 13.
// PUPDR 0x64000000 gives the same pins 01, 10 and 01: up, down, up.
TEST(GpioModel, ResetValuesLeaveTheDebugPinsInAf0) {
    GpioBoard b;
    clocks_on(kAllPorts);
    struct Row {
        int port;
        std::uint32_t moder, ospeedr, pupdr;
    };
    const Row rows[] = {
        {0, 0xA8000000, 0x0C000000, 0x64000000},
        {1, 0x00000280, 0x000000C0, 0x00000100},
        {2, 0, 0, 0},
        {7, 0, 0, 0},
    };
    for (const Row& r : rows) {
        const std::uint32_t base = gpio::GPIOA_BASE + 0x400u * static_cast<std::uint32_t>(r.port);
        EXPECT_EQ(hw::read(base + gpio::MODER), r.moder) << "port " << r.port;
        EXPECT_EQ(hw::read(base + gpio::OSPEEDR), r.ospeedr) << "port " << r.port;
        EXPECT_EQ(hw::read(base + gpio::PUPDR), r.pupdr) << "port " << r.port;
        EXPECT_EQ(hw::read(base + gpio::OTYPER), 0u);
        EXPECT_EQ(hw::read(base + gpio::ODR), 0u);
        EXPECT_EQ(hw::read(base + gpio::AFRL) | hw::read(base + gpio::AFRH), 0u);
    }
    EXPECT_EQ(b.port(0).config(13), (Gpio::PinConfig{Mode::af, false, 3, Pull::up, 0}));
    EXPECT_EQ(b.port(0).config(14), (Gpio::PinConfig{Mode::af, false, 0, Pull::down, 0}));
    EXPECT_EQ(b.port(1).config(3), (Gpio::PinConfig{Mode::af, false, 3, Pull::none, 0}));
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

// The low half of BSRR names pins to set, the high half pins to reset, with bit n + 16 for pin n.
// From ODR 0x00FF, writing 0x00030000 clears bits 0 and 1 and leaves 0x00FC. The pins are still
// inputs, so the latch must follow BSRR in that mode too.
TEST(GpioModel, BsrrSetWinsAndZeroHalvesDoNothing) {
    GpioBoard b;
    clocks_on(rcc::AHB1ENR_GPIOCEN);
    const std::uint32_t c = gpio::GPIOC_BASE;
    struct Row {
        std::uint32_t odr_before, bsrr, odr_after;
    };
    const Row rows[] = {
        {0x0000, 0x00000021, 0x0021},  // set two
        {0x00FF, 0x00030000, 0x00FC},  // reset two
        {0x0000, 0x00200020, 0x0020},  // both halves name PC5: set wins
        {0x0020, 0x00200020, 0x0020},
        {0x1234, 0x00000000, 0x1234},  // nothing named, nothing changes
        {0xFFFF, 0xFFFF0000, 0x0000},
    };
    for (const Row& r : rows) {
        // All rows share one board, so each loads its own starting latch instead of inheriting the
        // last result.
        hw::write(c + gpio::ODR, r.odr_before);
        hw::write(c + gpio::BSRR, r.bsrr);
        EXPECT_EQ(hw::read(c + gpio::ODR), r.odr_after) << std::hex << r.bsrr;
    }
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

// Checks which source decides the level. A push-pull output beats the outside level, an outside
// level beats the pull, and an input that nothing holds reads 0. An open-drain pin with its latch
// high lets go and leaves the level to the pull-up. Analog reads 0 even with latch and outside
// both high.
TEST(GpioModel, IdrShowsDrivenLevelPullOrOutsideLevel) {
    struct Row {
        const char* what;
        std::uint32_t mode, otype, pull;
        bool odr;
        int outside;  // -1 nothing drives the pin, else the level driven from outside
        bool idr;
    };
    const Row rows[] = {
        {"input floating", 0, 0, 0, false, -1, false},
        {"input pull-up", 0, 0, 1, false, -1, true},
        {"input pull-down", 0, 0, 2, true, -1, false},
        {"input driven high", 0, 0, 0, false, 1, true},
        {"pull-up held low from outside", 0, 0, 1, false, 0, false},
        {"push-pull high", 1, 0, 0, true, 0, true},
        {"push-pull low against outside high", 1, 0, 1, false, 1, false},
        {"open-drain released, pull-up", 1, 1, 1, true, -1, true},
        {"open-drain pulling low", 1, 1, 1, false, -1, false},
        {"analog reads 0", 3, 0, 0, true, 1, false},
    };
    for (const Row& r : rows) {
        GpioBoard b;
        clocks_on(rcc::AHB1ENR_GPIOCEN);
        const std::uint32_t c = gpio::GPIOC_BASE;
        const int pin = 9;
        if (r.outside >= 0) b.port(2).set_input(pin, r.outside == 1);
        // MODER is written last, so the pin becomes an output with latch, pull and output type
        // already in place.
        hw::write(c + gpio::ODR, r.odr ? 1u << pin : 0u);
        hw::write(c + gpio::PUPDR, r.pull << (2 * pin));
        hw::write(c + gpio::OTYPER, r.otype << pin);
        hw::write(c + gpio::MODER, r.mode << (2 * pin));
        // Compares the whole register, so the other 15 pins, which are floating inputs, must read
        // 0 as well.
        EXPECT_EQ(hw::read(c + gpio::IDR), r.idr ? 1u << pin : 0u) << r.what;
        EXPECT_EQ(b.port(2).level(pin), r.idr) << r.what;
        EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
    }
}

// Writes that change the latch but not the driven level must add nothing, so the exact number of
// signals matters as much as their levels.
TEST(GpioModel, SignalsOnlyWhenAnOutputPinChangesLevel) {
    GpioBoard b;
    clocks_on(rcc::AHB1ENR_GPIOAEN);
    const std::uint32_t a = gpio::GPIOA_BASE;
    hw::write(a + gpio::BSRR, 1u << 5);  // latch high while still an input: no signal
    hw::write(a + gpio::BSRR, 1u << (5 + 16));
    hw::modify(a + gpio::MODER, 3u << 10, 1u << 10);  // output, already low: no change
    EXPECT_TRUE(b.signals.empty());
    b.cpu.run_for(1 * ms);
    const Time t_on = b.board.now();
    hw::write(a + gpio::BSRR, 1u << 5);
    hw::write(a + gpio::BSRR, 1u << 5);  // same level again: nothing new
    hw::write(a + gpio::BSRR, 1u << (5 + 16));
    b.port(0).set_input(6, true);  // an input changing is not an output's signal
    // The set and the reset count, the repeated set does not. ASSERT ends the test on a wrong
    // count, since the lines below index into the list.
    ASSERT_EQ(b.signals.size(), 2u);
    EXPECT_EQ(b.signals[0].name, "PA5");
    EXPECT_TRUE(b.signals[0].level);
    EXPECT_GE(b.signals[0].time, t_on);
    EXPECT_LT(b.signals[0].time, t_on + 1 * us);
    EXPECT_FALSE(b.signals[1].level);
    // Leaving output mode high lets the pin float: that drop is reported too.
    hw::write(a + gpio::BSRR, 1u << 5);
    hw::modify(a + gpio::MODER, 3u << 10, 0);
    // Entry 2 is the new rise and entry 3 the fall to 0, because PA5 has no pull to hold it up.
    ASSERT_EQ(b.signals.size(), 4u);
    EXPECT_FALSE(b.signals[3].level);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

TEST(GpioModel, AccessesARealPortWouldNotHonourAreWarnings) {
    struct Row {
        const char* what;
        void (*access)();
        const char* says;
    };
    // The pull row writes 3 to bits 5:4, the field of pin 2, so the text must name PA2. The last
    // row goes to port B because the loop clocks port A alone.
    const Row rows[] = {
        {"BSRR read", [] { hw::read(gpio::GPIOA_BASE + gpio::BSRR); }, "write-only"},
        {"LCKR write", [] { hw::write(gpio::GPIOA_BASE + gpio::LCKR, 0x10020); }, "LCKR"},
        {"IDR write", [] { hw::write(gpio::GPIOA_BASE + gpio::IDR, 1); }, "read-only"},
        {"reserved write", [] { hw::write(gpio::GPIOA_BASE + 0x28, 1); }, "reserved"},
        {"reserved read", [] { hw::read(gpio::GPIOA_BASE + 0x3FC); }, "reserved"},
        {"reserved pull", [] { hw::write(gpio::GPIOA_BASE + gpio::PUPDR, 3u << 4); }, "PA2"},
        {"clock off", [] { hw::write(gpio::GPIOB_BASE + gpio::MODER, 1); }, "clock is off"},
    };
    for (const Row& r : rows) {
        GpioBoard b;
        clocks_on(rcc::AHB1ENR_GPIOAEN);
        r.access();
        // A second report for the same access fails as well, and an empty log must not reach the
        // index below.
        ASSERT_EQ(b.board.warnings().size(), 1u) << r.what << "\n" << b.board.warnings_text();
        EXPECT_NE(b.board.warnings()[0].text.find(r.says), std::string::npos)
            << r.what << ": " << b.board.warnings()[0].text;
    }
}

// Port C suits this test because its registers reset to zero: a pin that was not touched is a
// plain floating input, which is what the inner loop expects of the unnamed pins.
TEST(HalGpio, InitConfiguresOnlyTheNamedPins) {
    struct Row {
        const char* what;
        GPIO_InitTypeDef init;
        int pin;
        Gpio::PinConfig expect;
    };
    // Some record fields must be dropped, not written: the input row ends with speed 0 and AF 0
    // though its record holds 2 and 7, and the analog pin loses its pull-up.
    const Row rows[] = {
        {"push-pull output",
         {GPIO_PIN_5, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 0, 0},
         5,
         {Mode::output, false, 0, Pull::none, 0}},
        {"serial pin on AF7",
         {GPIO_PIN_2 | GPIO_PIN_3, GPIO_MODE_AF_PP, GPIO_PULLUP, 3, 7},
         3,
         {Mode::af, false, 3, Pull::up, 7}},
        {"high pin on AFRH",
         {GPIO_PIN_10, GPIO_MODE_AF_OD, GPIO_NOPULL, 1, 12},
         10,
         {Mode::af, true, 1, Pull::none, 12}},
        {"input ignores speed and AF",
         {GPIO_PIN_0, GPIO_MODE_INPUT, GPIO_PULLUP, 2, 7},
         0,
         {Mode::input, false, 0, Pull::up, 0}},
        {"analog drops the pull",
         {GPIO_PIN_1, GPIO_MODE_ANALOG, GPIO_PULLUP, 0, 0},
         1,
         {Mode::analog, false, 0, Pull::none, 0}},
        {"open-drain output",
         {GPIO_PIN_15, GPIO_MODE_OUTPUT_OD, GPIO_PULLDOWN, 2, 0},
         15,
         {Mode::output, true, 2, Pull::down, 0}},
    };
    for (const Row& r : rows) {
        GpioBoard b;
        clocks_on(rcc::AHB1ENR_GPIOCEN);
        const GPIO_InitTypeDef copy = r.init;
        HAL_GPIO_Init(GPIOC, &r.init);
        EXPECT_EQ(std::memcmp(&copy, &r.init, sizeof copy), 0) << "record changed";
        EXPECT_EQ(b.port(2).config(r.pin), r.expect) << r.what;
        for (int pin = 0; pin < Gpio::kPins; ++pin) {
            if ((r.init.Pin >> pin) & 1u) continue;
            EXPECT_EQ(b.port(2).config(pin),
                      (Gpio::PinConfig{Mode::input, false, 0, Pull::none, 0}))
                << r.what << ": pin " << pin << " touched";
        }
        EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
    }
}

// af_routed needs alternate function mode and the matching number. PA4 is still an input, and PA13
// answers to 0 but not to 7, so the set-up did not reach it.
TEST(HalGpio, SerialPinsAreRoutedToAf7) {
    GpioBoard b;
    clocks_on(rcc::AHB1ENR_GPIOAEN);
    const GPIO_InitTypeDef init{GPIO_PIN_2 | GPIO_PIN_3, GPIO_MODE_AF_PP, GPIO_NOPULL,
                                GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF7_USART2};
    HAL_GPIO_Init(GPIOA, &init);
    EXPECT_TRUE(b.port(0).af_routed(2, 7));
    EXPECT_TRUE(b.port(0).af_routed(3, 7));
    EXPECT_FALSE(b.port(0).af_routed(2, 8));
    EXPECT_FALSE(b.port(0).af_routed(4, 7));
    EXPECT_FALSE(b.port(0).af_routed(13, 7));  // SWDIO stays on AF0
    EXPECT_TRUE(b.port(0).af_routed(13, 0));
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

// One bad field must void the whole record, so its valid fields may not show up either. The clock
// is on, which rules out an unclocked port as the reason for the zeros.
TEST(HalGpio, RecordOutsideTheFieldsChangesNothing) {
    // For pin 4 the speed field is bits 9:8, so speed 4 would set bit 10, which belongs to pin 5.
    // Its AF field is bits 19:16, so 16 would set bit 20, again pin 5.
    const GPIO_InitTypeDef bad[] = {
        {GPIO_PIN_4, 0x04, GPIO_NOPULL, 0, 0},                 // no such mode
        {GPIO_PIN_4, 0x10, GPIO_NOPULL, 0, 0},                 // open-drain input
        {GPIO_PIN_4, GPIO_MODE_OUTPUT_PP, 3, 0, 0},            // reserved pull
        {GPIO_PIN_4, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, 4, 0},  // speed spills into PC5
        {GPIO_PIN_4, GPIO_MODE_AF_PP, GPIO_NOPULL, 0, 16},     // AF spills into PC5
    };
    for (const GPIO_InitTypeDef& init : bad) {
        GpioBoard b;
        clocks_on(rcc::AHB1ENR_GPIOCEN);
        HAL_GPIO_Init(GPIOC, &init);
        for (std::uint32_t off :
             {gpio::MODER, gpio::OTYPER, gpio::OSPEEDR, gpio::PUPDR, gpio::AFRL, gpio::AFRH}) {
            EXPECT_EQ(b.port(2).peek(off), 0u) << "mode " << init.Mode << " offset " << off;
        }
        EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
    }
}

TEST(HalGpio, DeInitRestoresResetConfigurationIncludingDebugPins) {
    GpioBoard b;
    clocks_on(rcc::AHB1ENR_GPIOAEN | rcc::AHB1ENR_GPIOBEN | rcc::AHB1ENR_GPIOCEN);
    GPIO_TypeDef* const ports[] = {GPIOA, GPIOB, GPIOC};
    const GPIO_InitTypeDef mess{GPIO_PIN_All, GPIO_MODE_AF_OD, GPIO_PULLDOWN, 1, 9};
    for (int p = 0; p < 3; ++p) {
        // Taken before Init touches the port, so the expected values are the model's own reset
        // state, which is not zero on ports A and B.
        const std::uint32_t reset[] = {b.port(p).peek(gpio::MODER), b.port(p).peek(gpio::OSPEEDR),
                                       b.port(p).peek(gpio::PUPDR)};
        HAL_GPIO_Init(ports[p], &mess);
        // Fills ODR with ones, so the zero expected below has to come from DeInit.
        HAL_GPIO_WritePin(ports[p], GPIO_PIN_All, GPIO_PIN_SET);
        HAL_GPIO_DeInit(ports[p], GPIO_PIN_All);
        EXPECT_EQ(b.port(p).peek(gpio::MODER), reset[0]) << "port " << p;
        EXPECT_EQ(b.port(p).peek(gpio::OSPEEDR), reset[1]) << "port " << p;
        EXPECT_EQ(b.port(p).peek(gpio::PUPDR), reset[2]) << "port " << p;
        EXPECT_EQ(b.port(p).peek(gpio::OTYPER), 0u);
        EXPECT_EQ(b.port(p).peek(gpio::ODR), 0u);
        EXPECT_EQ(b.port(p).peek(gpio::AFRL) | b.port(p).peek(gpio::AFRH), 0u);
    }
    // One pin only: its neighbours keep what they were given.
    HAL_GPIO_Init(GPIOA, &mess);
    HAL_GPIO_DeInit(GPIOA, GPIO_PIN_13);
    // Pin 13 returns to its debug role, not to a plain input, while pin 12 keeps open-drain, speed
    // 1, pull-down and AF9.
    EXPECT_EQ(b.port(0).config(13), (Gpio::PinConfig{Mode::af, false, 3, Pull::up, 0}));
    EXPECT_EQ(b.port(0).config(12), (Gpio::PinConfig{Mode::af, true, 1, Pull::down, 9}));
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

TEST(HalGpio, WriteReadAndToggle) {
    GpioBoard b;
    clocks_on(rcc::AHB1ENR_GPIOAEN);
    const GPIO_InitTypeDef out{GPIO_PIN_5 | GPIO_PIN_6, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 0, 0};
    HAL_GPIO_Init(GPIOA, &out);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_5, GPIO_PIN_SET);
    EXPECT_TRUE(b.port(0).level(5));
    EXPECT_FALSE(b.port(0).level(6));
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_5), GPIO_PIN_SET);
    HAL_GPIO_TogglePin(GPIOA, GPIO_PIN_5 | GPIO_PIN_6);
    EXPECT_FALSE(b.port(0).level(5));
    EXPECT_TRUE(b.port(0).level(6));
    // PA6 is high at this point, so a reset that ignored the empty mask would show.
    HAL_GPIO_WritePin(GPIOA, 0, GPIO_PIN_RESET);  // no pin named: nothing changes
    EXPECT_TRUE(b.port(0).level(6));
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_6, GPIO_PIN_RESET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_6), GPIO_PIN_RESET);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}
