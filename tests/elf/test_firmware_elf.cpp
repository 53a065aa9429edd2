// The chip image as the core and the start-up code see it: the vector table at the start of
// flash, the handlers it is bound to, and the memory layout Reset_Handler relies on.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "elf_file.hpp"

namespace {

// Reads the built firmware's ELF file and checks its symbols, sections and raw flash words against
// one another; none of its code is executed here. The fixture loads the image once for the suite
// and the tests only read it, so they don't depend on each other's order. Most checks pair a table
// word from vector() with a symbol from address_of() or img().symbol(). Bit 0 of a code address is
// the Thumb flag, so it is set or masked on both sides wherever the two may differ in it.
constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kFlashSize = 512 * 1024;
constexpr std::uint32_t kRamBase = 0x20000000;
// One past the last RAM byte. The stack pointer may start here because a push decrements it before
// storing.
constexpr std::uint32_t kRamTop = 0x20020000;
// 16 core words plus interrupts 0 to 96, so the last valid index is 112.
constexpr std::uint32_t kWords = 113;
// Interrupt n has table word 16 + n: USART2, number 38, is word 54, at 0x080000D8.
constexpr std::uint32_t kIrq0 = 16;

// These are table words, while the next array holds interrupt numbers that still need kIrq0 added.
constexpr std::array kCoreReserved{7u, 8u, 9u, 10u, 13u};
constexpr std::array kUnusedIrqs{61u, 62u, 79u, 80u, 82u, 83u, 85u, 86u, 88u, 89u, 90u};

struct Binding {
    const char* name;
    std::uint32_t word;
};
// The handlers the firmware defines itself, at their table words.
constexpr Binding kOwnHandlers[] = {
    {"Reset_Handler", 1},
    {"NMI_Handler", 2},
    {"HardFault_Handler", 3},
    {"MemManage_Handler", 4},
    {"BusFault_Handler", 5},
    {"UsageFault_Handler", 6},
    {"SVC_Handler", 11},
    {"DebugMon_Handler", 12},
    {"PendSV_Handler", 14},
    {"SysTick_Handler", 15},
    {"RTC_WKUP_IRQHandler", kIrq0 + 3},
    {"USART2_IRQHandler", kIrq0 + 38},
};
// A sample of interrupts the firmware leaves alone, spread over the table.
constexpr Binding kUnclaimed[] = {
    {"WWDG_IRQHandler", kIrq0 + 0},          {"TAMP_STAMP_IRQHandler", kIrq0 + 2},
    {"EXTI0_IRQHandler", kIrq0 + 6},         {"USART1_IRQHandler", kIrq0 + 37},
    {"EXTI15_10_IRQHandler", kIrq0 + 40},    {"RTC_Alarm_IRQHandler", kIrq0 + 41},
    {"DMA2_Stream4_IRQHandler", kIrq0 + 60}, {"CAN2_TX_IRQHandler", kIrq0 + 63},
    {"FPU_IRQHandler", kIrq0 + 81},          {"SPI4_IRQHandler", kIrq0 + 84},
    {"SAI2_IRQHandler", kIrq0 + 91},         {"FMPI2C1_ER_IRQHandler", kIrq0 + 96},
};

// Functions that the emulator's tests and bench find by name (C++ ones by their mangled
// name), and whether the image must reach them through a call: a copy that callers have
// inlined is never executed, so an interrupt placed between its instructions or a count of
// its entries would measure nothing.
struct Named {
    // Compared with the symbol table as it stands, so changing a C++ function's parameter types
    // changes its mangled name and breaks the lookup.
    const char* symbol;
    // False drops only the call check; the symbol must still be a global function of non-zero
    // size.
    bool called;
};
constexpr Named kNamedFunctions[] = {
    {"Error_Handler", true},
    {"_Z13Receive_UART2PhS_", true},
    {"_Z22Blk_LED_Stat_with_InitPhmm", true},
    {"SysTick_Handler", false},  // entered through the vector table
    {"_Z15ConvTimeToULONGPKh", false},
    {"_Z24ConvUlongSecToTimeStringmPh", false},
};

// Targets of the Thumb-2 BL and B.W instructions in [begin, end).
std::set<std::uint32_t> call_targets(const sim::ElfFile& img, std::uint32_t begin,
                                     std::uint32_t end) {
    std::set<std::uint32_t> targets;
    // Thumb instructions are 2 or 4 bytes long and aligned to 2, so every halfword is tried as a
    // start. The bound keeps the second halfword inside the range.
    for (std::uint32_t a = begin; a + 4 <= end; a += 2) {
        const std::uint32_t hi = img.half_at(a), lo = img.half_at(a + 2);
        // The mask leaves out bits 13 and 11, which belong to the offset. B.W counts as well as BL
        // because a tail call can be a plain branch.
        const bool bl = (lo & 0xD000u) == 0xD000u, bw = (lo & 0xD000u) == 0x9000u;
        if ((hi & 0xF800u) != 0xF000u || !(bl || bw)) continue;
        const std::uint32_t s = (hi >> 10) & 1u;
        // The encoding stores these two offset bits as NOT(bit XOR sign). For a short forward
        // branch both stored bits are 1 and the sign is 0, which gives 0 here.
        const std::uint32_t i1 = ~(((lo >> 13) & 1u) ^ s) & 1u;
        const std::uint32_t i2 = ~(((lo >> 11) & 1u) ^ s) & 1u;
        // For the halfwords F000 F802 only the low field is non-zero, 2 shifted to 4, so the
        // target is a + 8.
        std::uint32_t imm =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((hi & 0x3FFu) << 12) | ((lo & 0x7FFu) << 1);
        // Extends the sign from bit 24 through bit 31. F7FF FFFE gives 0xFFFFFFFC, or -4, a branch
        // to itself.
        if (s) imm |= 0xFE000000u;
        // Offsets count from the instruction's address plus 4, and unsigned wrap-around handles
        // the negative ones. Targets come out even, so callers must clear a symbol's Thumb bit
        // before looking it up.
        targets.insert(a + 4 + imm);
    }
    return targets;
}

class FirmwareElf : public ::testing::Test {
  protected:
    // A missing file leaves image_ null without an error here; SetUp() then reports it for each
    // test.
    static void SetUpTestSuite() {
        if (std::filesystem::exists(FIRMWARE_ELF))
            image_ = std::make_unique<sim::ElfFile>(FIRMWARE_ELF);
    }
    static void TearDownTestSuite() { image_.reset(); }

    // A fatal failure in SetUp() keeps the test body from running, so img() is not dereferenced
    // while null.
    void SetUp() override {
        ASSERT_TRUE(image_) << "no firmware image at " << FIRMWARE_ELF
                            << ": build the firmware first (make firmware)";
    }

    const sim::ElfFile& img() const { return *image_; }
    std::uint32_t vector(std::uint32_t word) const { return img().word_at(kFlashBase + 4 * word); }
    // A missing symbol records a failure and yields 0, and the test carries on, so later
    // comparisons in it may fail as a consequence. ASSERT macros can't be used in a function that
    // returns a value.
    std::uint32_t address_of(const std::string& name) const {
        const auto s = img().symbol(name);
        if (!s) ADD_FAILURE() << "no symbol " << name << " in the image";
        return s ? s->value : 0;
    }
    // Takes a table word, not an interrupt number: word 77 is zero because interrupt 61 is listed
    // as unused.
    static bool zero_word(std::uint32_t word) {
        for (auto w : kCoreReserved)
            if (w == word) return true;
        for (auto irq : kUnusedIrqs)
            if (kIrq0 + irq == word) return true;
        return false;
    }

    static std::unique_ptr<sim::ElfFile> image_;
};
std::unique_ptr<sim::ElfFile> FirmwareElf::image_;

TEST_F(FirmwareElf, IsAnArmImageEnteredAtResetHandler) {
    EXPECT_EQ(img().machine(), EM_ARM);
    EXPECT_EQ(img().entry(), vector(1));
    EXPECT_EQ(img().entry() & ~1u, address_of("Reset_Handler") & ~1u);
}

TEST_F(FirmwareElf, VectorTableStartsFlashWith113Words) {
    const auto table = img().section(".isr_vector");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->addr, kFlashBase);
    EXPECT_EQ(table->size, kWords * 4);
    EXPECT_EQ(address_of("g_pfnVectors"), kFlashBase);
    for (const auto& s : img().sections()) {
        // Tests the run address, so a section that runs in RAM is passed over even if its initial
        // bytes are stored in flash.
        const bool in_flash = s.addr >= kFlashBase && s.addr < kFlashBase + kFlashSize;
        if (s.name == ".isr_vector" || !(s.flags & SHF_ALLOC) || s.size == 0 || !in_flash) continue;
        EXPECT_GE(s.addr, table->addr + table->size) << s.name << " comes before the table";
    }
}

TEST_F(FirmwareElf, FirstWordIsTheTopOfRam) {
    // The core loads this word into the stack pointer at reset. It is no code address, which is
    // why the loops over handlers start at word 1.
    EXPECT_EQ(vector(0), kRamTop);
    EXPECT_EQ(address_of("_estack"), kRamTop);
}

TEST_F(FirmwareElf, ReservedAndUnusedWordsAreZeroAndTheRestThumbCode) {
    const auto text = img().section(".text");
    ASSERT_TRUE(text);
    for (std::uint32_t w = 1; w < kWords; ++w) {
        const std::uint32_t v = vector(w);
        if (zero_word(w)) {
            EXPECT_EQ(v, 0u) << "word " << w;
            continue;
        }
        // Cortex-M runs only Thumb code, and entering a handler through a vector with bit 0 clear
        // faults.
        EXPECT_EQ(v & 1u, 1u) << "word " << w << " is not a Thumb address";
        EXPECT_GE(v & ~1u, text->addr) << "word " << w;
        EXPECT_LT(v & ~1u, text->addr + text->size) << "word " << w << " points outside .text";
    }
}

TEST_F(FirmwareElf, OwnHandlersAreBoundByName) {
    const std::uint32_t fallback = address_of("Default_Handler") & ~1u;
    for (const auto& h : kOwnHandlers) {
        SCOPED_TRACE(h.name);
        const auto sym = img().symbol(h.name);
        ASSERT_TRUE(sym) << "missing";
        EXPECT_EQ(sym->type, STT_FUNC);
        // A strong definition replaces the weak alias of the same name at link time, so the
        // binding tells which of them won.
        EXPECT_EQ(sym->bind, STB_GLOBAL) << "still the weak default";
        EXPECT_EQ(vector(h.word), sym->value | 1u);
        EXPECT_NE(sym->value & ~1u, fallback) << "resolves to Default_Handler";
    }
}

TEST_F(FirmwareElf, UnclaimedInterruptsResolveToDefaultHandler) {
    const std::uint32_t fallback = address_of("Default_Handler") | 1u;
    for (const auto& h : kUnclaimed) {
        SCOPED_TRACE(h.name);
        const auto sym = img().symbol(h.name);
        ASSERT_TRUE(sym) << "missing";
        EXPECT_EQ(sym->bind, STB_WEAK);
        EXPECT_EQ(sym->value | 1u, fallback);
        EXPECT_EQ(vector(h.word), fallback);
    }
    // Every word that is neither zero nor one of the firmware's own lands in the default.
    std::set<std::uint32_t> own;
    for (const auto& h : kOwnHandlers) own.insert(h.word);
    // Of words 1 to 112, 16 must be zero and 12 are the firmware's own, which leaves 84 to check.
    for (std::uint32_t w = 1; w < kWords; ++w) {
        if (!zero_word(w) && !own.count(w)) {
            EXPECT_EQ(vector(w), fallback) << "word " << w;
        }
    }
}

TEST_F(FirmwareElf, FunctionsFoundByNameAreGlobalAndReachedByACall) {
    const auto text = img().section(".text");
    ASSERT_TRUE(text);
    // Scanned once for all the names below, since the set doesn't depend on the function looked
    // up.
    const auto targets = call_targets(img(), text->addr, text->addr + text->size);
    for (const auto& f : kNamedFunctions) {
        SCOPED_TRACE(f.symbol);
        const auto sym = img().symbol(f.symbol);
        ASSERT_TRUE(sym) << "missing: optimised away or renamed";
        EXPECT_EQ(sym->type, STT_FUNC);
        EXPECT_EQ(sym->bind, STB_GLOBAL);
        EXPECT_GT(sym->size, 0u);
        if (f.called) {
            EXPECT_TRUE(targets.count(sym->value & ~1u)) << "no call reaches it: inlined away";
        }
    }
}

TEST_F(FirmwareElf, RamLayoutLeavesHeapAndStackRoom) {
    const std::uint32_t sdata = address_of("_sdata"), edata = address_of("_edata");
    const std::uint32_t sbss = address_of("_sbss"), ebss = address_of("_ebss");
    const std::uint32_t end = address_of("_end");
    // The linker script defines these two as symbols whose value is a size, so address_of()
    // returns a byte count here.
    const std::uint32_t heap = address_of("_Min_Heap_Size");
    const std::uint32_t stack = address_of("_Min_Stack_Size");
    EXPECT_EQ(heap, 0x200u);
    EXPECT_EQ(stack, 0x400u);
    EXPECT_EQ(sdata, kRamBase);
    EXPECT_LE(sdata, edata);
    EXPECT_LE(edata, sbss);
    EXPECT_LE(sbss, ebss);
    EXPECT_LE(ebss, end);
    // Heap and stack together take 0x600 bytes, so _end may be at most 0x2001FA00.
    EXPECT_LE(end + heap + stack, kRamTop);
    // Reset_Handler copies and clears whole words.
    for (auto a : {sdata, edata, sbss, ebss}) EXPECT_EQ(a % 4, 0u) << std::hex << a;
}

TEST_F(FirmwareElf, DataImageFollowsTheCodeInFlash) {
    const auto text = img().section(".text");
    const auto rodata = img().section(".rodata");
    const auto init = img().section(".init_array");
    const auto data = img().section(".data");
    ASSERT_TRUE(text && rodata && init && data);
    EXPECT_LT(text->addr, rodata->addr);
    EXPECT_LE(rodata->addr + rodata->size, init->addr);
    // Where .data's initial bytes lie in flash, as opposed to data->addr, where the variables live
    // in RAM.
    const std::uint32_t sidata = address_of("_sidata");
    EXPECT_GE(sidata, init->addr + init->size);
    EXPECT_LE(sidata + data->size, kFlashBase + kFlashSize);
    EXPECT_EQ(data->addr, address_of("_sdata"));
    // The copy's length comes from the symbols, so they must span exactly the section, or start-up
    // would copy too little or too much.
    EXPECT_EQ(data->size, address_of("_edata") - address_of("_sdata"));
    // The loader must put .data's bytes where Reset_Handler copies them from.
    bool loaded = false;
    for (const auto& seg : img().segments()) {
        // Matched by run address, which is RAM for .data; the segment's physical address is then
        // the flash location. An empty .data needs no segment.
        if (seg.type != PT_LOAD || seg.vaddr != data->addr || data->size == 0) continue;
        EXPECT_EQ(seg.paddr, sidata);
        loaded = true;
    }
    if (data->size != 0) {
        EXPECT_TRUE(loaded) << "no load segment carries .data";
    }
}

}  // namespace
