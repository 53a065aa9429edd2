// The register maps the models declare, their side-effect-free peeks and the access trace,
// on a running firmware on both CPUs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dual_target.hpp"
#include "elf_image.hpp"
#include "registers.hpp"
#include "serial_peer.hpp"

using namespace dual;
using sim::ms;
using sim::sec;

namespace {

class RegisterView : public ::testing::TestWithParam<Cpu> {};

// Registers whose read has an effect or a warning: a bus read is no reference for a peek.
bool read_has_effects(std::string_view periph, std::string_view reg) {
    static const std::set<std::pair<std::string_view, std::string_view>> kEffects = {
        {"USART2", "SR"}, {"USART2", "DR"}, {"RTC", "TR"},
        {"RTC", "DR"},    {"RTC", "SSR"},   {"SysTick", "CTRL"}};
    return kEffects.count({periph, reg}) > 0 || reg == "BSRR";
}

TEST_P(RegisterView, EveryDeclaredRegisterPeeksAsTheBusReadsIt) {
    auto t = boot(GetParam());
    t->run_until(3 * sec);
    ASSERT_FALSE(t->halted()) << t->trap_text();
    sim::Board& b = t->board();
    const auto before = b.bus.reads();
    int compared = 0;
    for (const sim::PeripheralView& p : b.peripherals()) {
        ASSERT_FALSE(p.registers.empty()) << p.name << " declares no registers";
        std::set<std::uint32_t> offsets;
        std::set<std::string_view> names;
        for (const sim::RegisterDecl& r : p.registers) {
            SCOPED_TRACE(std::string(p.name) + " " + std::string(r.name));
            EXPECT_EQ(r.offset % 4, 0u);
            EXPECT_TRUE(offsets.insert(r.offset).second) << "offset twice";
            EXPECT_TRUE(names.insert(r.name).second) << "name twice";
            std::uint32_t used = 0;
            for (const sim::FieldDecl& f : r.fields) {
                EXPECT_LE(f.lsb + f.width, 32) << f.name;
                EXPECT_EQ(used & f.mask(), 0u) << f.name << " overlaps another field";
                used |= f.mask();
            }
            const auto peeked = b.peek(p.base + r.offset);
            ASSERT_TRUE(peeked.has_value());
            if (read_has_effects(p.name, r.name) || !b.bus.clocked(p.base)) continue;
            EXPECT_EQ(*peeked, b.bus.read(p.base + r.offset));
            ++compared;
        }
    }
    EXPECT_GT(compared, 100);
    EXPECT_GT(b.bus.reads(), before);
    EXPECT_EQ(b.warnings_text(), "");
}

// What the firmware set up, read back through the declarations by name.
TEST_P(RegisterView, FieldsNameWhatTheFirmwareProgrammed) {
    auto t = boot(GetParam());
    t->run_until(2 * sec);
    sim::Board& b = t->board();
    const sim::RegisterIndex index(b.peripherals());
    const auto field = [&](std::string_view periph, std::string_view reg, std::string_view name) {
        const sim::PeripheralView* p = index.peripheral(periph);
        EXPECT_NE(p, nullptr) << periph;
        for (const auto& r : p->registers) {
            if (r.name != reg) continue;
            for (const auto& f : r.fields) {
                if (f.name == name) return f.of(*b.peek(p->base + r.offset));
            }
        }
        ADD_FAILURE() << periph << " " << reg << " " << name << " not declared";
        return ~0u;
    };
    EXPECT_EQ(field("GPIOA", "MODER", "MODER5"), 1u);  // the LED: output
    EXPECT_EQ(field("GPIOA", "AFRL", "AFRL2"), 7u);    // USART2 TX
    EXPECT_EQ(field("USART2", "CR1", "UE"), 1u);
    EXPECT_EQ(field("RCC", "CFGR", "SWS"), 2u);  // running on the PLL
    EXPECT_EQ(field("RCC", "BDCR", "RTCEN"), 1u);
    EXPECT_EQ(field("RTC", "DR", "YT"), 0u);  // the firmware starts the calendar in 2000
    EXPECT_EQ(field("RTC", "DR", "MU"), 1u);
}

TEST_P(RegisterView, PeekingTheDataRegisterTakesNoByte) {
    auto t = boot(GetParam());
    sim::Board& b = t->board();
    sim::ScriptedPeer peer(b);
    ASSERT_TRUE(t->run_until_true([&] { return b.usart2.listening(); }, 2 * sec));
    // The core cannot service USART2 meanwhile, so the byte waits in DR.
    b.usart2.hold_service_until(b.now() + 5 * ms);
    peer.send(std::string("Z"));
    t->run_for(2 * ms);
    constexpr std::uint32_t kSr = 0x40004400, kDr = 0x40004404, kRxne = 1u << 5;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*b.peek(kDr), static_cast<std::uint32_t>('Z'));
        EXPECT_NE(*b.peek(kSr) & kRxne, 0u);
    }
    EXPECT_NE(b.usart2.peek_sr() & kRxne, 0u);
}

TEST_P(RegisterView, PeekingSysTickKeepsCountflag) {
    auto t = boot(GetParam());
    t->run_until(2 * sec);
    ASSERT_FALSE(t->halted()) << t->trap_text();
    sim::Board& b = t->board();
    constexpr std::uint32_t kCtrl = 0xE000E010, kCountflag = 1u << 16;
    // The counter wrapped since the firmware last read CTRL (it counts ticks by interrupt).
    ASSERT_NE(*b.peek(kCtrl) & kCountflag, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_NE(*b.peek(kCtrl) & kCountflag, 0u) << "peek " << i;
    // A bus read sees it and clears it, as on the chip: the peek shows that too.
    EXPECT_NE(b.bus.read(kCtrl) & kCountflag, 0u);
    EXPECT_EQ(*b.peek(kCtrl) & kCountflag, 0u);
}

TEST_P(RegisterView, EachAccessNamesItsInstructionOnTheEmulatedCpu) {
    auto t = boot(GetParam());
    sim::Board& b = t->board();
    sim::ScriptedPeer peer(b);
    ASSERT_TRUE(t->run_until_true([&] { return b.usart2.listening(); }, 2 * sec));
    std::vector<sim::RegisterAccess> seen;
    const int token = b.on_register_access([&](const sim::RegisterAccess& a) {
        if (a.address == 0x40004400 || a.address == 0x40004404) seen.push_back(a);
    });
    peer.send(std::string("RTC C01") + '\0');
    t->run_for(100 * ms);
    b.remove_register_listener(token);
    ASSERT_FALSE(seen.empty());
    // The handler reads each byte from DR; what it read is the byte the peer sent.
    std::string taken;
    for (const auto& a : seen) {
        if (!a.write && a.address == 0x40004404 && taken.size() < 8) {
            taken.push_back(static_cast<char>(a.value));
            // The byte was there before and is what was read; RXNE went with the read.
        }
    }
    EXPECT_EQ(taken, std::string("RTC C01") + '\0');
    if (GetParam() == Cpu::native) {
        for (const auto& a : seen) EXPECT_EQ(a.pc, 0u);
        return;
    }
    // Every byte is taken from DR by the same load instruction, in the receive interrupt's
    // path (the handler, or the function of the HAL it calls that takes a byte).
    const auto image = sim::ElfImage::load(FIRMWARE_ELF);
    std::set<std::uint32_t> pcs;
    for (const auto& a : seen) {
        if (!a.write && a.address == 0x40004404) pcs.insert(a.pc);
    }
    ASSERT_EQ(pcs.size(), 1u);
    const std::uint32_t pc = *pcs.begin();
    const sim::ElfImage::Symbol* in = nullptr;
    for (const auto& s : image.symbols) {
        const std::uint32_t begin = s.value & ~1u;
        if (s.func && pc >= begin && pc < begin + s.size) in = &s;
    }
    ASSERT_NE(in, nullptr) << std::hex << pc;
    EXPECT_TRUE(in->name.find("IRQHandler") != std::string::npos ||
                in->name.find("receive_byte") != std::string::npos)
        << in->name;
    // A 16- or 32-bit load there: LDR (immediate, register) or LDR.W.
    std::uint16_t h = 0;
    for (const auto& c : image.chunks) {
        if (pc >= c.addr && pc + 2 <= c.addr + c.bytes.size()) {
            h = static_cast<std::uint16_t>(c.bytes[pc - c.addr] | c.bytes[pc - c.addr + 1] << 8);
        }
    }
    EXPECT_TRUE((h & 0xF800) == 0x6800 || (h & 0xFE00) == 0x5800 || (h & 0xFFF0) == 0xF8D0 ||
                (h & 0xFFF0) == 0xF850)
        << std::hex << h;
}

INSTANTIATE_TEST_SUITE_P(BothCpus, RegisterView, kBothCpus, cpu_name);

}  // namespace
