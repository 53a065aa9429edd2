// The RCC, PWR and FLASH models' procedure rules, each triggered on purpose: what the chip
// would not take is refused or warned of, so firmware that breaks a rule shows on the host.
// Also the oscillators' ready flags against their enables, the backup-domain reset and the
// reset flags.
#include <gtest/gtest.h>

#include <string>

#include "board.hpp"
#include "hal.h"
#include "hw.hpp"
#include "main.h"
#include "native_cpu.hpp"
#include "regs/flash.hpp"
#include "regs/pwr.hpp"
#include "regs/rcc.hpp"
#include "regs/rtc.hpp"

using namespace sim;

namespace {

// Registers and flags the firmware has no use for, so its register layer leaves them out.
constexpr std::uint32_t kBkp0r = rtc::BASE + 0x50;
constexpr std::uint32_t kCsrPinrstf = 1u << 26, kCsrSftrstf = 1u << 28;

bool warned(const Board& board, const std::string& part) {
    for (const auto& w : board.warnings()) {
        if (w.text.find(part) != std::string::npos) return true;
    }
    return false;
}

// The PLL at `mhz` from the HSI (M 16, N 2 * mhz, P 2), the system clock switched to it with
// `latency` wait states, APB1 /4 and APB2 /2, after the HAL's start-up.
HAL_StatusTypeDef run_from_pll(std::uint32_t mhz, std::uint32_t latency) {
    if (HAL_Init() != HAL_OK) return HAL_ERROR;  // the tick the clock switch waits with
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_NONE;
    osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSI, 16, 2 * mhz, RCC_PLLP_DIV2, 7, 2};
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) return HAL_ERROR;
    RCC_ClkInitTypeDef clk = {};
    clk.ClockType =
        RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV4;
    clk.APB2CLKDivider = RCC_HCLK_DIV2;
    return HAL_RCC_ClockConfig(&clk, latency);
}

void enable_overdrive(NativeCpu& cpu) {
    hw::set(pwr::CR, pwr::CR_ODEN);
    ASSERT_TRUE(cpu.run_until_true([] { return (hw::read(pwr::CSR) & pwr::CSR_ODRDY) != 0; },
                                   1 * ms, 1 * us));
    hw::set(pwr::CR, pwr::CR_ODSWEN);
    ASSERT_TRUE(cpu.run_until_true([] { return (hw::read(pwr::CSR) & pwr::CSR_ODSWRDY) != 0; },
                                   1 * ms, 1 * us));
}

}  // namespace

// ---- FLASH ----------------------------------------------------------------------------------

// The clock raised before the wait states: the flash is read too fast for a while.
TEST(FlashModel, WaitStatesRaisedAfterTheClockWarn) {
    Board board;
    NativeCpu cpu(board);
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    ASSERT_EQ(run_from_pll(84, FLASH_LATENCY_0), HAL_OK);
    EXPECT_TRUE(warned(board, "latency 0 is too low for HCLK 84000000 Hz (needs 2)"))
        << board.warnings_text();
    board.clear_warnings();
    hw::modify(flash::ACR, flash::ACR_LATENCY, 2u);  // too late, but enough now
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// ---- RCC ------------------------------------------------------------------------------------

TEST(RccModel, PllcfgrWrittenWhileThePllIsOnIsIgnored) {
    Board board;
    NativeCpu cpu(board);
    hw::write(rcc::PLLCFGR, 0x24002D08);
    hw::set(rcc::CR, rcc::CR_PLLON);
    hw::write(rcc::PLLCFGR, 0x24003010);
    EXPECT_TRUE(warned(board, "PLLCFGR written while the PLL is on (ignored)"))
        << board.warnings_text();
    EXPECT_EQ(hw::read(rcc::PLLCFGR), 0x24002D08u);
}

// Ready flags follow their enables: set after the oscillator's start-up, cleared some of
// its cycles after the enable goes.
TEST(RccModel, ReadyFlagsLagTheirEnablesBothWays) {
    struct Case {
        const char* name;
        std::uint32_t reg, on, ready;
        Time rise, fall;  // at most
    };
    const Case cases[] = {
        {"LSI", rcc::CSR, rcc::CSR_LSION, rcc::CSR_LSIRDY, 40 * us, 200 * us},
        {"LSE", rcc::BDCR, rcc::BDCR_LSEON, rcc::BDCR_LSERDY, 500 * ms, 200 * us},
        {"HSE", rcc::CR, rcc::CR_HSEON, rcc::CR_HSERDY, 2 * ms, 1 * us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        NativeCpu cpu(board);
        hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
        hw::set(pwr::CR, pwr::CR_DBP);
        const auto ready = [&] { return (hw::read(c.reg) & c.ready) != 0; };
        hw::set(c.reg, c.on);
        const Time on = board.now();
        EXPECT_FALSE(ready()) << "ready at once";
        ASSERT_TRUE(cpu.run_until_true(ready, 2 * c.rise, c.rise / 20));
        EXPECT_LE(board.now() - on, c.rise + c.rise / 20);
        hw::clear(c.reg, c.on);
        const Time off = board.now();
        EXPECT_TRUE(ready()) << "gone at once";
        ASSERT_TRUE(cpu.run_until_true([&] { return !ready(); }, 2 * c.fall, c.fall / 50));
        EXPECT_LE(board.now() - off, c.fall);
        EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
    }
}

// The HSI, on from reset, can be stopped once the system runs from the HSE; started again,
// it is ready only after its start-up. While it feeds the system clock, directly or through
// the PLL, it cannot be stopped.
TEST(RccModel, HsiReadyFallsAndRisesAfterItsEnable) {
    Board board;
    NativeCpu cpu(board);
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    ASSERT_EQ(run_from_pll(84, 2u), HAL_OK);
    hw::clear(rcc::CR, rcc::CR_HSION);
    EXPECT_TRUE(warned(board, "HSION cleared while the HSI is the system clock"))
        << board.warnings_text();
    EXPECT_EQ(hw::read(rcc::CR) & rcc::CR_HSION, rcc::CR_HSION);
    board.clear_warnings();

    hw::set(rcc::CR, rcc::CR_HSEON);
    ASSERT_TRUE(cpu.run_until_true([] { return (hw::read(rcc::CR) & rcc::CR_HSERDY) != 0; }, 5 * ms,
                                   10 * us));
    hw::modify(rcc::CFGR, rcc::CFGR_SW, rcc::CFGR_SW_HSE);
    // Looked at without a bus access, which would cost the native CPU more than the fall.
    const auto ready = [&] { return (board.rcc.read(0x00) & rcc::CR_HSIRDY) != 0; };
    // At 8 MHz one bus access takes longer than the HSI's 6 cycles to stop.
    hw::clear(rcc::CR, rcc::CR_HSION);
    ASSERT_TRUE(cpu.run_until_true([&] { return !ready(); }, 1 * us, 10 * ns));
    hw::set(rcc::CR, rcc::CR_HSION);
    const Time on = board.now();
    EXPECT_FALSE(ready());
    ASSERT_TRUE(cpu.run_until_true(ready, 10 * us, 100 * ns));
    EXPECT_GE(board.now() - on, 1 * us);
    EXPECT_LE(board.now() - on, 4 * us + 500 * ns);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// While BDRST holds the backup domain in reset nothing in it takes a write: BDCR's other
// bits, the RTC's key, its backup registers. Released, the domain is writable again.
TEST(RccModel, BackupDomainHeldInResetTakesNoWrites) {
    Board board;
    NativeCpu cpu(board);
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    hw::set(pwr::CR, pwr::CR_DBP);
    hw::write(kBkp0r, 0x1234);
    hw::set(rcc::BDCR, rcc::BDCR_BDRST);
    EXPECT_EQ(hw::read(kBkp0r), 0u) << "the reset clears the backup registers";
    hw::write(rcc::BDCR, rcc::BDCR_BDRST | rcc::BDCR_LSEON | rcc::BDCR_RTCSEL_LSE);
    hw::write(kBkp0r, 0x5678);
    hw::write(rtc::WPR, rtc::WPR_KEY1);
    hw::write(rtc::WPR, rtc::WPR_KEY2);
    EXPECT_EQ(hw::read(rcc::BDCR), rcc::BDCR_BDRST);
    EXPECT_EQ(hw::read(kBkp0r), 0u);
    EXPECT_TRUE(board.rtc.write_protected());
    EXPECT_EQ(board.warnings().size(), 4u) << board.warnings_text();
    EXPECT_TRUE(warned(board, "held in reset (BDRST = 1)")) << board.warnings_text();

    board.clear_warnings();
    hw::clear(rcc::BDCR, rcc::BDCR_BDRST);
    hw::write(kBkp0r, 0x5678);
    hw::write(rcc::BDCR, rcc::BDCR_LSEON);
    EXPECT_EQ(hw::read(kBkp0r), 0x5678u);
    EXPECT_EQ(hw::read(rcc::BDCR) & rcc::BDCR_LSEON, rcc::BDCR_LSEON);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// A software reset leaves its own flag in RCC_CSR beside the pin's; RMVF clears them.
TEST(RccModel, ResetFlagsTellAPinResetFromASoftwareReset) {
    constexpr std::uint32_t kFlags = 0xFE000000u;
    Board board;
    NativeCpu cpu(board);
    hw::set(rcc::CSR, rcc::CSR_RMVF);
    EXPECT_EQ(hw::read(rcc::CSR) & kFlags, 0u);
    board.system_reset(Board::ResetCause::software);
    EXPECT_EQ(hw::read(rcc::CSR) & kFlags, kCsrSftrstf | kCsrPinrstf);
    hw::set(rcc::CSR, rcc::CSR_RMVF);
    board.system_reset();
    EXPECT_EQ(hw::read(rcc::CSR) & kFlags, kCsrPinrstf);
}

// ---- PWR: voltage scaling -------------------------------------------------------------------

// The scale is chosen with the PLL off; a write while PLLON is set is refused.
TEST(PwrModel, VosIsRefusedWhileThePllIsOn) {
    Board board;
    NativeCpu cpu(board);
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    hw::modify(pwr::CR, pwr::CR_VOS, pwr::CR_VOS_SCALE2);
    EXPECT_EQ(board.pwr.scale(), 2);
    hw::write(rcc::PLLCFGR, 0x24002D08);
    hw::set(rcc::CR, rcc::CR_PLLON);
    hw::modify(pwr::CR, pwr::CR_VOS, pwr::CR_VOS_SCALE1);
    EXPECT_EQ(board.pwr.scale(), 2);
    EXPECT_TRUE(warned(board, "VOS changed while the PLL is on (PLLON = 1): ignored"))
        << board.warnings_text();
    board.clear_warnings();
    hw::clear(rcc::CR, rcc::CR_PLLON);
    hw::modify(pwr::CR, pwr::CR_VOS, pwr::CR_VOS_SCALE1);
    EXPECT_EQ(board.pwr.scale(), 1);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

// HCLK against the limit of each scale, with and without over-drive: at the limit nothing is
// said, one step above it a warning.
TEST(PwrModel, HclkAboveTheScalesLimitWarns) {
    struct Case {
        std::uint32_t vos;
        bool overdrive;
        std::uint32_t mhz;
        bool warns;
    };
    const Case cases[] = {
        {pwr::CR_VOS_SCALE1, true, 180, false}, {pwr::CR_VOS_SCALE1, false, 168, false},
        {pwr::CR_VOS_SCALE1, false, 172, true}, {pwr::CR_VOS_SCALE2, true, 168, false},
        {pwr::CR_VOS_SCALE2, true, 172, true},  {pwr::CR_VOS_SCALE2, false, 144, false},
        {pwr::CR_VOS_SCALE2, false, 148, true}, {pwr::CR_VOS_SCALE3, false, 120, false},
        {pwr::CR_VOS_SCALE3, false, 124, true}, {pwr::CR_VOS_SCALE3, false, 180, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "VOS " << (c.vos >> pwr::CR_VOS_Pos) << ", "
                                        << (c.overdrive ? "over-drive, " : "") << c.mhz << " MHz");
        Board board;
        NativeCpu cpu(board);
        hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
        hw::modify(pwr::CR, pwr::CR_VOS, c.vos);
        if (c.overdrive) {
            ASSERT_NO_FATAL_FAILURE(enable_overdrive(cpu));
        }
        ASSERT_EQ(run_from_pll(c.mhz, FLASH_LATENCY_5), HAL_OK);
        EXPECT_EQ(board.rcc.hclk_hz(), c.mhz * 1'000'000u);
        EXPECT_EQ(warned(board, "MHz of voltage scale"), c.warns) << board.warnings_text();
    }
}

// Over-drive switched off under a 180 MHz clock leaves HCLK above what scale 1 allows.
TEST(PwrModel, OverDriveEndedUnderA180MHzClockWarns) {
    Board board;
    NativeCpu cpu(board);
    hw::set(rcc::APB1ENR, rcc::APB1ENR_PWREN);
    ASSERT_NO_FATAL_FAILURE(enable_overdrive(cpu));
    ASSERT_EQ(run_from_pll(180, FLASH_LATENCY_5), HAL_OK);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
    hw::clear(pwr::CR, pwr::CR_ODEN);
    EXPECT_TRUE(warned(board,
                       "HCLK 180 MHz is above the 168 MHz of voltage scale 1 without "
                       "over-drive"))
        << board.warnings_text();
}
