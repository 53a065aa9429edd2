// Stores to RAM on the engine's fast path: what they store lands, and code in RAM, patched
// by a store after the fast path was taken, still runs as patched.
#include <gtest/gtest.h>

#include <cstdint>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "emu_programs.hpp"
#include "store_path.hpp"
#include "thumb_asm.hpp"

using namespace sim;
using thumb::Asm;
using namespace emu_test;

namespace {

constexpr std::uint32_t kData = 0x20001000;
constexpr std::uint32_t kRamCode = 0x20001800;
constexpr std::uint16_t kPushLr = 0xB500, kPopPc = 0xBD00;
constexpr std::uint16_t kBlxR6 = 0x4780 | 6 << 3;
constexpr std::uint16_t kAddsR0R0R2 = 0x1800 | 2 << 6;     // adds r0, r0, r2
constexpr std::uint16_t kSubsR3One = 0x3800 | 3 << 8 | 1;  // subs r3, #1
// movs r0, #n; bx lr
constexpr std::uint32_t returns(int n) {
    return 0x47700000u | 0x2000u | static_cast<unsigned>(n);
}

// Word, halfword and byte stores, over and over at moving addresses.
void store_loop(Asm& a) {
    a.label("stores");
    a.ldr_const(1, kData);
    a.movs(0, 0);
    a.label("loop");
    a.str(0, 1, 0);
    a.strh(0, 1);
    a.adds(1, 4);
    a.strb(0, 1);
    a.adds(0, 1);
    a.cmp(0, 200);
    a.bne("loop");
    a.bx_lr();
    a.pool();
}

TEST(EmuStorePath, StoresFromFlashLandAndTakeTheFastPath) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.spin();
    default_handler(a);
    store_loop(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    cpu.call(a.addr("stores"), {});
    // Each pass: a word at p (low half overwritten by the halfword), a byte at p + 4,
    // which the next pass's word store overwrites; the last byte stays.
    for (std::uint32_t i = 0; i < 200; ++i) {
        EXPECT_EQ(cpu.read_word(kData + 4 * i), i) << "pass " << i;
    }
    std::uint8_t last = 0;
    cpu.read_memory(kData + 4 * 200, &last, 1);
    EXPECT_EQ(last, 199);
    EXPECT_TRUE(cpu.ram_stores().engaged());
    EXPECT_TRUE(cpu.ram_stores().fast()) << cpu.ram_stores().why_not();
}

// The flash code writes a function into RAM after its stores to that page went the fast
// way, calls it, patches it with a store and calls it again: the second call runs the
// patched code. The other engine, which runs nothing from RAM, keeps its fast path.
TEST(EmuStorePath, CodeInRamPatchedByAStoreRunsAsPatched) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.spin();
    default_handler(a);
    store_loop(a);
    a.label("patch_and_run");
    a.raw(kPushLr);
    a.ldr_const(4, kRamCode);
    a.ldr_const(5, returns(1));
    a.str(5, 4);
    a.ldr_const(6, kRamCode | 1u);
    a.raw(kBlxR6);
    a.mov(7, 0);
    a.ldr_const(5, returns(2));
    a.str(5, 4);
    a.raw(kBlxR6);
    a.ldr_const(4, kData);
    a.str(7, 4);
    a.raw(kPopPc);
    a.pool();
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    Board other_board;
    EmuCpu other(other_board, thumb::image(a, kTop, {}));
    cpu.call(a.addr("stores"), {});
    other.call(a.addr("stores"), {});
    ASSERT_TRUE(cpu.ram_stores().fast()) << cpu.ram_stores().why_not();

    EXPECT_EQ(cpu.call(a.addr("patch_and_run"), {}), 2u);
    EXPECT_EQ(cpu.read_word(kData), 1u);
    EXPECT_FALSE(cpu.ram_stores().fast());
    EXPECT_NE(cpu.ram_stores().why_not().find("RAM (0x20001800)"), std::string::npos)
        << cpu.ram_stores().why_not();
    // Later stores still land and RAM code still follows them.
    cpu.call(a.addr("stores"), {});
    EXPECT_EQ(cpu.read_word(kData + 4 * 199), 199u);
    EXPECT_EQ(cpu.call(a.addr("patch_and_run"), {}), 2u);

    other.call(a.addr("stores"), {});
    EXPECT_TRUE(other.ram_stores().fast()) << other.ram_stores().why_not();
}

// The engine's TLB is grown until flash and RAM fall on entries of their own (with 16 KiB
// pages: 2^14 entries), once for the regime the code runs in, and loads from both still
// read what is there.
TEST(EmuStorePath, FlashAndRamGetTlbEntriesOfTheirOwn) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.spin();
    default_handler(a);
    // r0 = the sum of 100 loads alternating between a flash constant and a RAM word.
    a.label("loads");
    a.ldr_const(1, kData);
    a.movs(0, 0);
    a.movs(3, 100);
    a.label("loop");
    a.ldr_const(2, 5);
    a.raw(kAddsR0R0R2);
    a.ldr(2, 1);
    a.raw(kAddsR0R0R2);
    a.raw(kSubsR3One);
    a.bne("loop");
    a.bx_lr();
    a.pool();
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    ASSERT_TRUE(cpu.ram_stores().fast()) << cpu.ram_stores().why_not();
    EXPECT_EQ(cpu.ram_stores().tlb_entries_wanted(), 1u << 14);
    const std::uint32_t seven = 7;
    cpu.write_memory(kData, &seven, 4);
    EXPECT_EQ(cpu.call(a.addr("loads"), {}), 1200u);
    EXPECT_EQ(cpu.ram_stores().tlb_regimes_grown(), 1u);
}

TEST(EmuStorePath, OnlyTheVerifiedEngineVersionIsTouched) {
    const struct {
        unsigned version;
        bool verified;
    } cases[] = {
        {0x02000100, true},  {0x020001FF, true},  {0x02000000, false},
        {0x02000200, false}, {0x02010000, false}, {0x01000300, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ram_stores_verified_version(c.version), c.verified) << std::hex << c.version;
    }
}

}  // namespace
