// The GPIO port set-up helpers on the board: which clocks they switch on, which pins change.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "H_F4_GPIO.h"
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

// The registers a set-up call could alter, with ODR among them. IDR is left out because it follows
// the pin levels. The order here fixes the index of each value in PortRegs.
constexpr std::uint32_t kConfigRegs[] = {gpio::MODER, gpio::OTYPER, gpio::OSPEEDR, gpio::PUPDR,
                                         gpio::ODR,   gpio::AFRL,   gpio::AFRH};

using PortRegs = std::array<std::uint32_t, std::size(kConfigRegs)>;

// Takes a snapshot through peek, which works without the port clock and logs no warning, so it can
// run before the call under test has enabled anything.
PortRegs regs_of(const Gpio& port) {
    PortRegs r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = port.peek(kConfigRegs[i]);
    return r;
}

// Port blocks lie 0x400 apart, so index 3 gives GPIOA_BASE + 0xC00, port D.
GPIO_TypeDef* port_handle(int p) {
    return reinterpret_cast<GPIO_TypeDef*>(gpio::GPIOA_BASE + 0x400u * static_cast<unsigned>(p));
}

}  // namespace

// Each row makes one call on a new board and expects one clock bit added, the named pin decoded as
// listed, and no other pin's bits moved.
TEST(InitializeGpio, SwitchesOnTheOwnClockAndConfiguresTheNamedPins) {
    struct Row {
        const char* what;
        int port;
        std::uint32_t clock_bit;
        std::uint32_t mask, mode, pull, speed;
        int pin;
        Gpio::PinConfig expect;
    };
    const Row rows[] = {
        {"PC0 push-pull output",
         2,
         0x04,
         0x0001,
         1,
         0,
         0,
         0,
         {Mode::output, false, 0, Pull::none, 0}},
        {"PA2 parked", 0, 0x01, 0x0004, 0, 1, 2, 2, {Mode::input, false, 0, Pull::up, 0}},
        {"PB15 fast output", 1, 0x02, 0x8000, 1, 0, 2, 15, {Mode::output, false, 2, Pull::none, 0}},
        {"PD7 input", 3, 0x08, 0x0080, 0, 1, 0, 7, {Mode::input, false, 0, Pull::up, 0}},
        {"PE4 output", 4, 0x10, 0x0010, 1, 0, 3, 4, {Mode::output, false, 3, Pull::none, 0}},
    };
    for (const Row& r : rows) {
        Board board;
        NativeCpu cpu(board);
        const std::uint32_t before = hw::read(rcc::AHB1ENR);
        // Ports A and B do not start at zero, so the later comparison needs this snapshot and
        // cannot assume an empty port.
        const PortRegs regs_before = regs_of(*board.gpio[r.port]);
        InitializeGPIO_TypeDef(port_handle(r.port), r.mask, r.mode, r.pull, r.speed);
        EXPECT_EQ(hw::read(rcc::AHB1ENR), before | r.clock_bit) << r.what;
        EXPECT_EQ(board.gpio[r.port]->config(r.pin), r.expect) << r.what;
        // Only that pin's fields moved.
        const PortRegs after = regs_of(*board.gpio[r.port]);
        for (std::size_t i = 0; i < after.size(); ++i) {
            // Bits per pin: 1 in OTYPER and ODR, 4 in the two AF registers, 2 in the rest. The >=
            // test covers AFRH because its offset lies above AFRL's.
            const std::uint32_t width =
                kConfigRegs[i] == gpio::OTYPER || kConfigRegs[i] == gpio::ODR ? 1
                : kConfigRegs[i] >= gpio::AFRL                                ? 4
                                                                              : 2;
            // For pin 15, MODER gives position 30 and mask 0xC0000000, OTYPER position 15 and mask
            // 0x8000, and AFRH position 4 * 7 = 28 and mask 0xF0000000.
            const unsigned pos = kConfigRegs[i] >= gpio::AFRL ? 4 * (r.pin % 8) : width * r.pin;
            std::uint32_t field = ((1u << width) - 1) << pos;
            // Pins 0 to 7 live in AFRL and 8 to 15 in AFRH. For the register that does not hold
            // the pin the mask drops to 0, so all of it must be unchanged.
            if (kConfigRegs[i] == gpio::AFRL && r.pin >= 8) field = 0;
            if (kConfigRegs[i] == gpio::AFRH && r.pin < 8) field = 0;
            EXPECT_EQ(after[i] & ~field, regs_before[i] & ~field)
                << r.what << ": register at 0x" << std::hex << kConfigRegs[i];
        }
        EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
    }
}

// An empty pin mask still enables the clock, and a later call that finds the clock on leaves
// AHB1ENR as it is.
TEST(InitializeGpio, ClockAlreadyOnAndEmptyMask) {
    Board board;
    NativeCpu cpu(board);
    // Output mode, pull-up and a speed are passed with no pin, so a write that ignored the mask
    // would leave a trace in the registers compared below.
    InitializeGPIO_TypeDef(GPIOD, 0, GPIO_MODE_OUTPUT_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_HIGH);
    const std::uint32_t enabled = hw::read(rcc::AHB1ENR);
    EXPECT_NE(enabled & rcc::AHB1ENR_GPIODEN, 0u) << "mask 0 still switches the clock on";
    EXPECT_EQ(regs_of(*board.gpio[3]), PortRegs{}) << "mask 0 changed a pin";
    InitializeGPIO_TypeDef(GPIOD, 0x0100, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 0);
    EXPECT_EQ(hw::read(rcc::AHB1ENR), enabled);
    EXPECT_EQ(board.gpio[3]->config(8).mode, Mode::output);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// Port H is configured without its clock being switched on. The port ignores every one of
// those writes, as the chip does, and the board says so for each: the caller forgot the
// clock. With the clock switched on beforehand the same call is silent and takes effect.
TEST(InitializeGpio, PortHWithoutItsClockIsIgnoredAndReported) {
    {
        Board board;
        NativeCpu cpu(board);
        const std::uint32_t before = hw::read(rcc::AHB1ENR);
        InitializeGPIO_TypeDef(GPIOH, 0x0003, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 0);
        EXPECT_EQ(hw::read(rcc::AHB1ENR), before) << "a clock was switched on";
        EXPECT_EQ(regs_of(*board.gpio[7]), PortRegs{});
        // Without this check the loop would pass on an empty log.
        ASSERT_FALSE(board.warnings().empty());
        for (const Warning& w : board.warnings()) {
            EXPECT_NE(w.text.find("GPIOH"), std::string::npos) << w.text;
            EXPECT_NE(w.text.find("clock is off"), std::string::npos) << w.text;
        }
    }
    {
        Board board;
        NativeCpu cpu(board);
        // The caller has to do this for port H, since the helper leaves that clock alone.
        hw::set(rcc::AHB1ENR, rcc::AHB1ENR_GPIOHEN);
        InitializeGPIO_TypeDef(GPIOH, 0x0003, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 0);
        EXPECT_EQ(board.gpio[7]->config(0).mode, Mode::output);
        EXPECT_EQ(board.gpio[7]->config(1).mode, Mode::output);
        EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
    }
}

TEST(InitializeGpio, ReleasingTheSerialPinsParksThemAsPulledUpInputs) {
    Board board;
    NativeCpu cpu(board);
    hw::set(rcc::AHB1ENR, rcc::AHB1ENR_GPIOAEN);
    const GPIO_InitTypeDef serial{GPIO_PIN_2 | GPIO_PIN_3, GPIO_MODE_AF_PP, GPIO_NOPULL,
                                  GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF7_USART2};
    HAL_GPIO_Init(GPIOA, &serial);
    // Mode 0, pull 1 and speed 2 ask for an input with pull-up. Each pin gets its own call: 0x0004
    // is PA2, 0x0008 is PA3.
    InitializeGPIO_TypeDef(GPIOA, 0x0004, 0, 1, 2);
    InitializeGPIO_TypeDef(GPIOA, 0x0008, 0, 1, 2);
    for (int pin : {2, 3}) {
        EXPECT_FALSE(board.gpio[0]->af_routed(pin, 7));
        EXPECT_EQ(board.gpio[0]->config(pin).mode, Mode::input);
        EXPECT_EQ(board.gpio[0]->config(pin).pull, Pull::up);
        EXPECT_TRUE(board.gpio[0]->level(pin)) << "a parked line idles high";
    }
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// PA13 and PA14 are the only exceptions. PA15, PB3 and PB4 also reset to alternate function, yet
// they fall under the general case and must end as pulled-up inputs.
TEST(InitGpios, AllPinsOfAToEPulledUpInputsButTheDebugPins) {
    Board board;
    NativeCpu cpu(board);
    const std::uint32_t before = hw::read(rcc::AHB1ENR);
    const Gpio::PinConfig pa13 = board.gpio[0]->config(13);
    const Gpio::PinConfig pa14 = board.gpio[0]->config(14);
    Init_GPIOs();
    // 0x9F is 0x1F for ports A to E plus 0x80 for port H.
    EXPECT_EQ(hw::read(rcc::AHB1ENR), before | 0x9Fu);
    for (int p = 0; p < 5; ++p) {
        for (int pin = 0; pin < Gpio::kPins; ++pin) {
            const Gpio::PinConfig c = board.gpio[p]->config(pin);
            if (p == 0 && pin == 13) {
                EXPECT_EQ(c, pa13);
            } else if (p == 0 && pin == 14) {
                EXPECT_EQ(c, pa14);
            } else {
                EXPECT_EQ(c.mode, Mode::input) << board.gpio[p]->pin_name(pin);
                EXPECT_EQ(c.pull, Pull::up) << board.gpio[p]->pin_name(pin);
                EXPECT_TRUE(board.gpio[p]->level(pin)) << board.gpio[p]->pin_name(pin);
            }
        }
    }
    // Port H gets its clock but no set-up, so its registers stay at zero.
    EXPECT_EQ(regs_of(*board.gpio[7]), PortRegs{}) << "port H was configured";
    EXPECT_FALSE(board.rcc.gpio_clock(5));
    EXPECT_FALSE(board.rcc.gpio_clock(6));
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// Called on its own, Initialize_GPIOs_All leaves the clocks off, so its writes are lost and
// logged. A caller must enable the port clocks first.
TEST(InitGpios, AllHelperNeedsTheClocksOnAlready) {
    Board board;
    NativeCpu cpu(board);
    Initialize_GPIOs_All(GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_HIGH);
    EXPECT_FALSE(board.rcc.gpio_clock(0));
    EXPECT_EQ(board.gpio[2]->config(0).pull, Pull::none) << "an unclocked port took a write";
    EXPECT_FALSE(board.warnings().empty());
}
