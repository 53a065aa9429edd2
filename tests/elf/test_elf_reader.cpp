// The ELF reader on damaged copies of the chip image: every damage is refused with the
// file's name and a reason, never read past the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <stdexcept>

#include "elf_file.hpp"

namespace {

// If the image cannot be opened, the result is empty, and the size check at the start of the
// damage test stops there.
std::vector<std::uint8_t> image_bytes() {
    std::ifstream in(FIRMWARE_ELF, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The type of `v` sets how many bytes are overwritten, which is why callers spell out Elf32_Half
// or Elf32_Off. Bytes go in host order, and the offset is not checked.
template <class Field>
void put(std::vector<std::uint8_t>& b, std::size_t offset, Field v) {
    std::memcpy(b.data() + offset, &v, sizeof v);
}

std::string refusal(std::vector<std::uint8_t> bytes) {
    try {
        sim::ElfFile f(std::move(bytes), "damaged.elf");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // This text holds neither the file name nor any expected reason, so a damaged file that gets
    // through fails both searches in the test.
    return "accepted";
}

}  // namespace

TEST(ElfReader, ReadsTheImageItsLoadSegmentsAndSymbols) {
    ASSERT_TRUE(std::filesystem::exists(FIRMWARE_ELF))
        << "build the firmware first (make firmware)";
    const sim::ElfFile f(FIRMWARE_ELF);
    EXPECT_EQ(f.machine(), EM_ARM);
    EXPECT_TRUE(f.section(".isr_vector"));
    ASSERT_TRUE(f.symbol("Reset_Handler"));
    EXPECT_EQ(f.symbol("Reset_Handler")->type, STT_FUNC);
    // The second word of a Cortex-M vector table is the reset vector. It and the ELF entry both
    // carry the Thumb bit, so they compare equal as they are.
    EXPECT_EQ(f.word_at(0x08000004), f.entry());
}

TEST(ElfReader, RefusesDamagedFilesByNameAndReason) {
    const auto good = image_bytes();
    ASSERT_GT(good.size(), sizeof(Elf32_Ehdr));
    const auto eh = [&] {
        Elf32_Ehdr h;
        std::memcpy(&h, good.data(), sizeof h);
        return h;
    }();

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "not an ELF file"});
    // The magic bytes survive in the first 40 bytes but the 52-byte header does not, so the reason
    // differs from that of the empty file.
    cases.push_back({"cut in the header", {good.begin(), good.begin() + 40}, "truncated"});
    cases.push_back({"cut before the sections", {good.begin(), good.begin() + 4096}, "truncated"});
    // Every later case starts again from the good image, so each carries a single kind of damage.
    auto b = good;
    b[EI_CLASS] = ELFCLASS64;
    cases.push_back({"64-bit class", b, "not a little-endian ELF32 file"});
    b = good;
    // This lies just 256 bytes below 2^32, so a bounds check that added the table's size in 32
    // bits could wrap round and pass.
    put(b, offsetof(Elf32_Ehdr, e_shoff), Elf32_Off{0xFFFFFF00});
    cases.push_back({"section table past the end", b, "truncated"});
    b = good;
    put(b, offsetof(Elf32_Ehdr, e_shstrndx), Elf32_Half(eh.e_shnum + 5));
    cases.push_back({"no section name table", b, "no section name table"});
    b = good;
    put(b, offsetof(Elf32_Ehdr, e_phentsize), Elf32_Half{4});
    cases.push_back({"short program headers", b, "bad program header size"});
    b = good;
    // Every section claims to run to the end of the address space.
    for (std::size_t i = 0; i < eh.e_shnum; ++i)
        put(b, eh.e_shoff + i * eh.e_shentsize + offsetof(Elf32_Shdr, sh_size),
            Elf32_Word{0xFFFFFFF0});
    cases.push_back({"oversized sections", b, "truncated"});

    for (const auto& c : cases) {
        const std::string r = refusal(c.bytes);
        EXPECT_NE(r.find("damaged.elf: "), std::string::npos) << c.what << ": " << r;
        EXPECT_NE(r.find(c.reason), std::string::npos) << c.what << ": " << r;
    }
}
