// Interrupts between any two instructions of chosen functions: what the engine does when a
// per-instruction hook redirects, and the emulated core taking an exception mid-block there.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "emu_programs.hpp"
#include "thumb_asm.hpp"

using namespace sim;
using thumb::Asm;
using namespace emu_test;

namespace {

constexpr std::uint32_t kSlot = 0x20000100;

// The engine alone: a code hook on one instruction of a loop body, which the engine
// translates as one block, sees the registers, flags and memory as the instructions before
// it in that block left them, and its PC write takes effect before that instruction.
TEST(EmuEngine, CodeHookSeesCurrentStateAndRedirectsMidBlock) {
    Asm a(0x08000000);
    a.label("reset");
    a.movs(0, 0);
    a.movs(2, 0);
    a.ldr_const(3, 0x20000000);
    a.label("loop");
    a.adds(0, 1);
    a.str(0, 3);
    a.cmp(0, 3);  // Z set on the third pass, right before the hooked instruction
    a.label("hooked");
    a.adds(2, 1);
    a.adds(2, 1);
    a.cmp(0, 5);
    a.bne("loop");
    a.spin();
    a.label("out");
    a.movs(1, 7);
    a.label("end");
    a.spin();
    a.pool();
    const std::vector<std::uint8_t> code = a.bytes();

    struct Seen {
        std::uint32_t r0, r2, mem, apsr, pc;
    };
    struct Ctx {
        std::uint32_t out;
        std::vector<Seen> seen;
        std::vector<std::uint32_t> blocks;
    } ctx{a.addr("out"), {}, {}};

    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, 0x08000000, 0x10000, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc, 0x20000000, 0x10000, UC_PROT_ALL), UC_ERR_OK);
    ASSERT_EQ(uc_mem_write(uc, 0x08000000, code.data(), code.size()), UC_ERR_OK);
    auto on_block = [](uc_engine*, std::uint64_t addr, std::uint32_t, void* p) {
        static_cast<Ctx*>(p)->blocks.push_back(static_cast<std::uint32_t>(addr));
    };
    auto on_code = [](uc_engine* e, std::uint64_t addr, std::uint32_t, void* p) {
        auto* c = static_cast<Ctx*>(p);
        Seen s{};
        uc_reg_read(e, UC_ARM_REG_R0, &s.r0);
        uc_reg_read(e, UC_ARM_REG_R2, &s.r2);
        uc_reg_read(e, UC_ARM_REG_APSR_NZCV, &s.apsr);
        uc_mem_read(e, 0x20000000, &s.mem, 4);
        s.pc = static_cast<std::uint32_t>(addr);
        c->seen.push_back(s);
        if (s.r0 == 3) {
            const std::uint32_t pc = c->out | 1u;
            uc_reg_write(e, UC_ARM_REG_PC, &pc);
        }
    };
    uc_hook h;
    ASSERT_EQ(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(+on_block), &ctx, 1, 0),
              UC_ERR_OK);
    ASSERT_EQ(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(+on_code), &ctx,
                          a.addr("hooked"), a.addr("hooked")),
              UC_ERR_OK);
    // A time-out only so that a failure cannot hang the test.
    ASSERT_EQ(uc_emu_start(uc, 0x08000001, a.addr("end"), 2'000'000, 0), UC_ERR_OK);
    std::uint32_t r0 = 0, r1 = 0, r2 = 0;
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    uc_reg_read(uc, UC_ARM_REG_R1, &r1);
    uc_reg_read(uc, UC_ARM_REG_R2, &r2);
    uc_close(uc);

    // The loop body is one block from "loop" to the branch: the hook is inside it.
    ASSERT_GE(ctx.blocks.size(), 2u);
    EXPECT_EQ(ctx.blocks[1], a.addr("loop"));
    ASSERT_EQ(ctx.seen.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ctx.seen[i].pc, a.addr("hooked"));
        EXPECT_EQ(ctx.seen[i].r0, i + 1);
        EXPECT_EQ(ctx.seen[i].mem, i + 1);
        EXPECT_EQ(ctx.seen[i].r2, 2 * i);
        EXPECT_EQ((ctx.seen[i].apsr >> 30) & 1u, i == 2 ? 1u : 0u);  // Z of `cmp r0, #3`
    }
    // Neither the hooked instruction nor the rest of its block ran on the third pass.
    EXPECT_EQ(r0, 3u);
    EXPECT_EQ(r2, 4u);
    EXPECT_EQ(r1, 7u);
}

// A SysTick pended by a store inside "window" is taken before the very next instruction
// when the window is chosen (after an IT block, when pended inside one), and at the next
// block start otherwise. Either way every instruction runs once and is counted once.
struct BetweenCase {
    const char* name;
    bool in_it;        // the pending store sits inside an IT block
    bool chosen;       // the window is one of the chosen functions
    int r0_at_entry;   // the count of `adds r0` run when the handler cuts in
    const char* back;  // where the handler returns to
};

class EmuBetween : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(EmuBetween, PendedInterruptCutsInAtTheNextInstruction) {
    const BetweenCase& c = GetParam();
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.ldr_const(4, kIcsr);
    a.ldr_const(5, kPendStSet);
    a.movs(0, 0);
    a.label("window");
    a.adds(0, 1);
    a.adds(0, 1);
    a.adds(0, 1);
    if (c.in_it) {
        a.cmp_rr(0, 0);  // EQ holds: the IT block's instructions all run
        a.ittt_eq();
        a.str(5, 4);
        a.adds(0, 1);
        a.adds(0, 1);
    } else {
        a.str(5, 4);
    }
    a.label("after");
    a.adds(0, 1);
    a.adds(0, 1);
    a.adds(0, 1);
    a.b("next");
    a.label("next");
    a.raw(0xBE00);  // BKPT, no debugger: HardFault, and the trap in Default_Handler
    a.label("window_end");
    a.pool();
    a.label("tick");
    a.ldr_const(1, kSlot);
    a.mov(2, 13);  // the frame
    a.ldr(3, 2, 0);
    a.str(3, 1, 0);
    a.ldr(3, 2, 24);
    a.str(3, 1, 4);
    a.bx_lr();
    a.pool();
    default_handler(a);
    ElfImage img = thumb::image(a, kTop, {{15, "tick"}});
    ElfImage::Symbol w;
    w.name = "window";
    w.value = a.addr("window") | 1u;
    w.size = a.addr("window_end") - a.addr("window");
    w.func = true;
    w.global = true;
    img.symbols.push_back(w);

    EmuCpu cpu(board, img);
    if (c.chosen) cpu.interrupt_between_instructions_in({"window"});
    cpu.run_for(1 * ms);
    ASSERT_TRUE(cpu.halted());
    EXPECT_EQ(cpu.trap()->handler, "Default_Handler");
    EXPECT_EQ(board.nvic.taken(3), 1u);

    EXPECT_EQ(cpu.read_word(kSlot), static_cast<std::uint32_t>(c.r0_at_entry));
    EXPECT_EQ(cpu.read_word(kSlot + 4), a.addr(c.back));
    EXPECT_EQ(cpu.reg(UC_ARM_REG_R0), c.in_it ? 8u : 6u);
    EXPECT_EQ(board.nvic.taken(15), 1u);
    EXPECT_EQ(cpu.mid_block_entries(), c.chosen ? 1u : 0u);
    // Thread: 3 set-up, the window's instructions, the branch and BKPT; SysTick's handler:
    // 7; HardFault: the trap loop once round before it is seen.
    const std::uint64_t thread = 3 + (c.in_it ? 11 : 7) + 2;
    EXPECT_EQ(cpu.instructions_in(0), thread);
    EXPECT_EQ(cpu.instructions_in(15), 7u);
    EXPECT_EQ(cpu.instructions_in(3), 1u);
    EXPECT_EQ(cpu.instructions(), thread + 7 + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmuBetween,
    ::testing::Values(BetweenCase{"PlainChosen", false, true, 3, "after"},
                      BetweenCase{"PlainNotChosen", false, false, 6, "next"},
                      BetweenCase{"InItBlockChosen", true, true, 5, "after"},
                      BetweenCase{"InItBlockNotChosen", true, false, 8, "next"}),
    [](const ::testing::TestParamInfo<BetweenCase>& i) { return std::string(i.param.name); });

// Once any code hook exists, the engine stops at a block start without putting its PC back
// to that block; after chained blocks it names an earlier one. Runs cut into many short
// stretches must still run each block once: the count of one block never gets ahead of
// the next block's.
TEST(EmuBetweenOption, StopsAtBlockStartsResumeThereWithCodeHooks) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.movs(0, 0);
    a.movs(3, 0);
    a.label("loop");
    a.adds(0, 1);
    a.b("second");
    a.label("second");
    a.adds(3, 1);
    a.b("loop");
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    cpu.interrupt_between_instructions_in({"Default_Handler"});  // never runs
    for (int i = 0; i < 200; ++i) {
        cpu.run_for(1 * us + static_cast<Time>(i % 7) * 125 * ns);
        const std::uint32_t first = cpu.reg(UC_ARM_REG_R0), second = cpu.reg(UC_ARM_REG_R3);
        ASSERT_TRUE(first == second || first == second + 1) << first << " " << second;
    }
    EXPECT_GT(cpu.reg(UC_ARM_REG_R3), 1000u);
}

TEST(EmuBetweenOption, OnlyBeforeTheFirstRunAndOnlyForFunctionsOfTheImage) {
    Board board;
    Asm a(kCode);
    a.label("reset");
    a.spin();
    default_handler(a);
    EmuCpu cpu(board, thumb::image(a, kTop, {}));
    EXPECT_THROW(cpu.interrupt_between_instructions_in({"no_such_function"}), std::runtime_error);
    cpu.interrupt_between_instructions_in({"Default_Handler"});
    cpu.run_for(10 * us);
    EXPECT_THROW(cpu.interrupt_between_instructions_in({"Default_Handler"}), std::logic_error);
}

}  // namespace
