// The clock arithmetic of the HAL in 32 bits: the UART divider rounded from a remainder,
// and the PLL's output frequencies, each against an independent figure.
#include <gtest/gtest.h>

#include <cstdint>

#include "board.hpp"
#include "hal.h"
#include "native_cpu.hpp"

namespace {

// Nearest whole number of bus clocks per bit, ties up, computed with a 64-bit sum.
std::uint32_t reference_clocks_per_bit(std::uint32_t pclk, std::uint32_t baud) {
    return static_cast<std::uint32_t>((std::uint64_t{pclk} + baud / 2) / baud);
}

TEST(ClockDividers, ClocksPerBitRoundsToTheNearestWithoutA64BitSum) {
    struct Case {
        std::uint32_t pclk, baud;
    };
    const Case cases[] = {
        {45000000, 115200},  // the firmware's: 390.625 -> 391
        {45000000, 9600},
        {90000000, 115200},
        {16000000, 115200},
        {7, 2},            // 3.5: a tie goes up
        {5, 2},            // 2.5
        {5, 3},            // 1.67
        {4, 3},            // 1.33
        {0xFFFFFFFFu, 1},  // the sum would wrap 32 bits
        {0xFFFFFFFFu, 2},
        {0xFFFFFFFFu, 3},
        {0xFFFFFFFFu, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 0x80000000u},
        {0xFFFFFFFEu, 0x80000000u},
        {0x7FFFFFFFu, 0xFFFFFFFFu},
        {0x80000000u, 0xFFFFFFFFu},
        {0, 115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pclk << " / " << c.baud);
        EXPECT_EQ(UART_ClocksPerBit(c.pclk, c.baud), reference_clocks_per_bit(c.pclk, c.baud));
    }
    EXPECT_EQ(UART_ClocksPerBit(45000000, 0), 0u);
}

// The system clock the HAL reports for a PLL set-up, against the rate the board's clock
// tree derives from the same registers. Each case stays within what the part allows
// without over-drive (VCO 100-432 MHz, at most 168 MHz), so the board warns of nothing.
TEST(ClockDividers, SysClockFromThePllMatchesTheBoard) {
    struct Case {
        std::uint32_t m, n, p, r, source;
    };
    const Case cases[] = {
        {16, 336, RCC_PLLP_DIV4, 7, RCC_SYSCLKSOURCE_PLLCLK},   // 84 MHz
        {8, 216, RCC_PLLP_DIV4, 7, RCC_SYSCLKSOURCE_PLLCLK},    // VCO at its 432 MHz top
        {13, 100, RCC_PLLP_DIV2, 7, RCC_SYSCLKSOURCE_PLLCLK},   // 16/13 MHz: truncates
        {16, 432, RCC_PLLP_DIV6, 7, RCC_SYSCLKSOURCE_PLLCLK},   // 72 MHz
        {16, 100, RCC_PLLP_DIV8, 7, RCC_SYSCLKSOURCE_PLLCLK},   // VCO at its 100 MHz floor
        {16, 200, RCC_PLLP_DIV2, 2, RCC_SYSCLKSOURCE_PLLRCLK},  // 100 MHz from R
        {9, 200, RCC_PLLP_DIV2, 3, RCC_SYSCLKSOURCE_PLLRCLK},   // 16/9 MHz x 200 / 3
    };
    sim::Board board;
    sim::NativeCpu cpu(board);
    ASSERT_EQ(HAL_Init(), HAL_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "M " << c.m << " N " << c.n << " P " << c.p << " R "
                                        << c.r << " source " << c.source);
        // Back to the HSI first: the PLL that clocks the system is not reprogrammed.
        RCC_ClkInitTypeDef hsi = {};
        hsi.ClockType = RCC_CLOCKTYPE_SYSCLK;
        hsi.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
        ASSERT_EQ(HAL_RCC_ClockConfig(&hsi, FLASH_LATENCY_5), HAL_OK);

        RCC_OscInitTypeDef osc = {};
        osc.OscillatorType = RCC_OSCILLATORTYPE_NONE;
        osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSI, c.m, c.n, c.p, 7, c.r};
        ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);

        RCC_ClkInitTypeDef clk = {};
        clk.ClockType =
            RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
        clk.SYSCLKSource = c.source;
        clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
        clk.APB1CLKDivider = RCC_HCLK_DIV4;
        clk.APB2CLKDivider = RCC_HCLK_DIV2;
        ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_5), HAL_OK);

        EXPECT_EQ(HAL_RCC_GetSysClockFreq(), board.rcc.sysclk_hz());
        EXPECT_EQ(SystemCoreClock, board.rcc.hclk_hz());
        EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), board.rcc.pclk1_hz());
        EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), board.rcc.pclk2_hz());
    }
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
}

}  // namespace
