// The board's system reset, model by model: every register back at its reset value, the
// backup domain (RCC_BDCR, the RTC, the backup registers) kept and still counting, nothing
// the reset models had scheduled firing afterwards, and the pins and the line going to
// their reset levels in front of whatever watches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "booted.hpp"
#include "hw.hpp"
#include "serial_peer.hpp"

using namespace sim;

namespace {

struct Reg {
    const char* name;
    std::uint32_t addr;
    std::uint32_t mask;
    std::uint32_t value;
};

// Registers whose block needs no clock, read before anything is enabled again.
const Reg kUngated[] = {
    {"RCC_CR", 0x40023800, 0xFFFF00FF, 0x00000083},  // HSI on and ready; PLL, HSE off
    {"RCC_PLLCFGR", 0x40023804, 0xFFFFFFFF, 0x24003010},
    {"RCC_CFGR", 0x40023808, 0xFFFFFFFF, 0},  // HSI is the system clock, no dividers
    {"RCC_AHB1ENR", 0x40023830, 0xFFFFFFFF, 0x00100000},
    {"RCC_APB1ENR", 0x40023840, 0xFFFFFFFF, 0},
    {"RCC_APB2ENR", 0x40023844, 0xFFFFFFFF, 0},
    {"RCC_CSR LSION", 0x40023874, 0x3, 0},
    {"RCC_CSR PINRSTF", 0x40023874, 1u << 26, 1u << 26},
    {"FLASH_ACR", 0x40023C00, 0xFFFFFFFF, 0},
    {"SYST_CSR", 0xE000E010, 0xFFFFFFFF, 0},
    {"SYST_RVR", 0xE000E014, 0xFFFFFFFF, 0},
    {"NVIC_ISER0", 0xE000E100, 0xFFFFFFFF, 0},
    {"NVIC_ISER1", 0xE000E104, 0xFFFFFFFF, 0},
    {"NVIC_ISPR1", 0xE000E204, 0xFFFFFFFF, 0},
    {"NVIC_IPR0", 0xE000E400, 0xFFFFFFFF, 0},
    {"SCB_ICSR", 0xE000ED04, 0xFFFFFFFF, 0},
    {"SCB_AIRCR", 0xE000ED0C, 0xFFFFFFFF, 0xFA050000},
    {"SCB_SHPR3", 0xE000ED20, 0xFFFFFFFF, 0},
    {"SCB_CPACR", 0xE000ED88, 0xFFFFFFFF, 0},
    {"EXTI_IMR", 0x40013C00, 0xFFFFFFFF, 0},
    {"EXTI_RTSR", 0x40013C08, 0xFFFFFFFF, 0},
    {"EXTI_PR", 0x40013C14, 0xFFFFFFFF, 0},
    // The backup domain: the LSE on and ready, the RTC on it and running.
    {"RCC_BDCR", 0x40023870, 0xFFFFFFFF, 0x00008103},
    {"RTC_PRER", 0x40002810, 0xFFFFFFFF, 0x007F00FF},
    {"RTC_CR WUTE WUTIE WUCKSEL", 0x40002808, 0x4407, 0x4404},
    {"RTC_ISR INITS", 0x4000280C, 0x10, 0x10},
    {"RTC_ISR INIT INITF RSF", 0x4000280C, 0xE0, 0},
    {"RTC_BKP0R", 0x40002850, 0xFFFFFFFF, 0xB0A710AD},
};

// Registers behind a clock gate, read once the test has opened the gates again.
const Reg kGated[] = {
    {"GPIOA_MODER", 0x40020000, 0xFFFFFFFF, 0xA8000000},  // PA13-15 in AF0, the rest input
    {"GPIOA_OSPEEDR", 0x40020008, 0xFFFFFFFF, 0x0C000000},
    {"GPIOA_PUPDR", 0x4002000C, 0xFFFFFFFF, 0x64000000},
    {"GPIOA_ODR", 0x40020014, 0xFFFFFFFF, 0},
    {"GPIOA_AFRL", 0x40020020, 0xFFFFFFFF, 0},
    {"GPIOB_MODER", 0x40020400, 0xFFFFFFFF, 0x00000280},
    {"GPIOB_OSPEEDR", 0x40020408, 0xFFFFFFFF, 0x000000C0},
    {"GPIOB_PUPDR", 0x4002040C, 0xFFFFFFFF, 0x00000100},
    {"USART2_SR", 0x40004400, 0xFFFFFFFF, 0x000000C0},
    {"USART2_BRR", 0x40004408, 0xFFFFFFFF, 0},
    {"USART2_CR1", 0x4000440C, 0xFFFFFFFF, 0},
    {"PWR_CR", 0x40007000, 0xFFFFFFFF, 0x0000C000},  // DBP cleared, over-drive off
    {"PWR_CSR", 0x40007004, 0xFFFFFFFF, 0x00004000},
};

// The firmware's start-up (clock tree at 180 MHz, SysTick, the RTC on the LSE with its
// wake-up timer), then by hand: interrupts masked, the LED pin high, USART2 sending, a backup
// register, the HSE starting, the RTC's calendar somewhere else than at start-up.
struct ConfiguredBoard : test::Booted {
    ScriptedPeer host{board};
    std::vector<SignalChange> signals;

    ConfiguredBoard() {
        // Requests stay pending: the firmware's handlers do not run here.
        hw::disable_irq();
        hw::write(0x40023830, 0x00100001);                         // GPIOAEN
        hw::write(0x40023840, 0x10020000);                         // PWREN, USART2EN
        hw::write(0x40020000, 0xA80004A0);                         // PA2, PA3 AF; PA5 output
        hw::write(0x40020020, 0x00007700);                         // AF7
        hw::write(0x40020018, 1u << 5);                            // PA5 high
        hw::write(0x40004408, 0x187);                              // 115200 baud at 45 MHz
        hw::write(0x4000440C, 0x20AC);                             // UE, TE, RE, RXNEIE, TXEIE
        hw::write(0xE000E104, 1u << 6);                            // USART2's interrupt enabled
        hw::write(0x40002850, 0xB0A710AD);                         // BKP0R (DBP is still set)
        hw::write(0x40023800, hw::read(0x40023800) | (1u << 16));  // HSEON
        board.rtc.set_calendar(Rtc::Calendar{24, 3, 1, 5, 12, 34, 56, false});
        board.on_signal([this](const SignalChange& c) { signals.push_back(c); });
    }
};

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

TEST(SystemReset, EveryModelBackToItsResetValuesButTheBackupDomain) {
    ConfiguredBoard b;
    // A frame half way out on the line (after the idle frame that enabling the transmitter
    // sends), the transmitter's interrupt pending.
    b.board.scheduler.advance_to(b.board.now() + 200 * us);
    hw::write(0x40004404, 'X');
    b.board.scheduler.advance_to(b.board.now() + 40 * us);
    ASSERT_TRUE(b.board.nvic.pending(16 + 38));
    ASSERT_FALSE(b.board.usart2.tx_wire().level(b.board.now() - 40 * us + 1)) << "no start bit";
    const Rtc::Calendar before = b.board.rtc.calendar();
    const std::uint64_t wakeups = b.board.rtc.wakeups();
    const Time reset_at = b.board.now();

    b.board.system_reset();

    EXPECT_EQ(b.board.rcc.hclk_hz(), 16'000'000u);
    EXPECT_EQ(b.board.rcc.pclk1_hz(), 16'000'000u);
    EXPECT_FALSE(b.board.nvic.pending(16 + 38));
    EXPECT_FALSE(b.board.nvic.primask());
    EXPECT_EQ(b.board.nvic.current(), 0);
    for (const Reg& r : kUngated) {
        EXPECT_EQ(hex(b.board.bus.read(r.addr) & r.mask), hex(r.value)) << r.name;
    }
    b.board.bus.write(0x40023830, 0x00100003);  // GPIOAEN, GPIOBEN
    b.board.bus.write(0x40023840, 0x10020000);  // PWREN, USART2EN
    for (const Reg& r : kGated) {
        EXPECT_EQ(hex(b.board.bus.read(r.addr) & r.mask), hex(r.value)) << r.name;
    }
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();

    // The LED pin went to its reset level (an input, floating: low) at the reset; the
    // frame in flight was cut there and the line idles high after it.
    bool led_low = false;
    for (const SignalChange& c : b.signals) {
        if (c.name == "PA5") led_low = c.time == reset_at && !c.level;
    }
    EXPECT_TRUE(led_low);
    EXPECT_TRUE(b.board.usart2.tx_wire().level(reset_at));

    // Three seconds on: the RTC counted them and woke up each second; nothing the other
    // models had scheduled came, and nothing of the old SysTick.
    const std::uint64_t wraps = b.board.systick.wraps();
    b.board.scheduler.advance_to(b.board.now() + 1 * ms);  // the host's receiver is done
    EXPECT_EQ(b.board.scheduler.pending_events(), 1u) << "only the RTC's next step";
    b.board.scheduler.advance_to(b.board.now() + 3 * sec - 1 * ms);
    Rtc::Calendar later = before;
    later.seconds = (before.seconds + 3) % 60;
    later.minutes = before.minutes + (before.seconds + 3) / 60;
    EXPECT_EQ(b.board.rtc.calendar(), later);
    EXPECT_EQ(b.board.rtc.wakeups(), wakeups + 3);
    EXPECT_EQ(b.board.systick.wraps(), wraps);
    EXPECT_FALSE(b.board.nvic.pending(Nvic::kSysTick));
    EXPECT_EQ(b.board.bus.read(0x40023800) & (1u << 17), 0u) << "HSERDY from before the reset";
    for (const SignalChange& c : b.signals) {
        if (c.name == "PA2") {
            EXPECT_LE(c.time, reset_at) << "PA2 changed after the reset";
        }
    }
    // The host's receiver made of the cut frame what a UART would: the bits after the cut
    // read high, 'X' (0x58) with its top four bits gone high.
    ASSERT_EQ(b.host.received().size(), 1u);
    EXPECT_EQ(b.host.received()[0].data, 0xF8);
    EXPECT_TRUE(b.host.received()[0].ok());
    EXPECT_EQ(b.board.system_resets(), 1u);
}

// The backup domain is write-protected again after the reset, and what it was doing goes
// on: an LSE that was starting becomes ready when it would have, a calendar stopped in
// INIT mode counts again, a calendar that never left INIT can still be set.
TEST(SystemReset, BackupDomainLocksAgainAndCarriesOn) {
    Board board;
    NativeCpu cpu(board);
    hw::write(0x40023840, 1u << 28);    // PWREN
    hw::write(0x40007000, 0x0000C100);  // DBP
    const Time lse_on = board.now();
    hw::write(0x40023870, 1u);  // LSEON
    cpu.run_for(100 * ms);
    board.system_reset();
    EXPECT_EQ(board.bus.read(0x40023870), 1u) << "LSEON kept, not ready yet";
    cpu.run_until_true([&] { return board.rcc.lse_ready(); }, 1 * sec, 1 * ms);
    EXPECT_GE(board.now(), lse_on + board.config.lse_startup);
    EXPECT_LT(board.now(), lse_on + board.config.lse_startup + 2 * ms);

    board.bus.write(0x40023870, 0x8101);  // RTCSEL LSE, RTCEN: DBP is 0 now
    EXPECT_EQ(board.bus.read(0x40023870), 0x3u);
    EXPECT_EQ(board.warnings().size(), 1u) << board.warnings_text();
    board.clear_warnings();

    hw::write(0x40023840, 1u << 28);
    hw::write(0x40007000, 0x0000C100);
    hw::write(0x40023870, 0x8101);
    hw::write(0x40002824, 0xCA);
    hw::write(0x40002824, 0x53);
    hw::write(0x4000280C, 0x80);  // INIT
    cpu.run_until_true([&] { return (hw::read(0x4000280C) & 0x40) != 0; }, 10 * ms, 10 * us);
    const std::uint64_t seconds = board.rtc.seconds_counted();
    board.system_reset();
    EXPECT_EQ(board.bus.read(0x4000280C) & 0xE0, 0u) << "INIT, INITF, RSF";
    cpu.run_for(2500 * ms);
    EXPECT_EQ(board.rtc.seconds_counted(), seconds + 2);
    // The key survived the reset: INIT mode again needs only DBP.
    hw::write(0x40023840, 1u << 28);
    hw::write(0x40007000, 0x0000C100);
    hw::write(0x4000280C, 0x80);
    EXPECT_TRUE(
        cpu.run_until_true([&] { return (hw::read(0x4000280C) & 0x40) != 0; }, 10 * ms, 10 * us));
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}
