// The NVIC's register map as declarations. Its reads have no effects, so a peek is a read
// of a declared register.
#include "nvic.hpp"

namespace sim {

namespace {
constexpr int kWords = (Nvic::kIrqs + 31) / 32;
constexpr int kIprWords = (Nvic::kIrqs + 3) / 4;
constexpr FieldDecl kSetena[] = {{"SETENA", 0, 32}};
constexpr FieldDecl kClrena[] = {{"CLRENA", 0, 32}};
constexpr FieldDecl kSetpend[] = {{"SETPEND", 0, 32}};
constexpr FieldDecl kClrpend[] = {{"CLRPEND", 0, 32}};
constexpr FieldDecl kActive[] = {{"ACTIVE", 0, 32}};
}  // namespace

std::span<const RegisterDecl> Nvic::registers() const {
    static const std::vector<RegisterDecl>& regs = []() -> std::vector<RegisterDecl>& {
        static DeclStore store;
        auto& r = store.registers();
        const struct {
            const char* name;
            std::uint32_t base;
            std::span<const FieldDecl> fields;
        } banks[] = {{"ISER", 0x000, kSetena},
                     {"ICER", 0x080, kClrena},
                     {"ISPR", 0x100, kSetpend},
                     {"ICPR", 0x180, kClrpend},
                     {"IABR", 0x200, kActive}};
        for (const auto& b : banks) {
            for (int w = 0; w < kWords; ++w) {
                r.push_back(
                    {store.name(b.name, w), b.base + 4u * static_cast<std::uint32_t>(w), b.fields});
            }
        }
        for (int w = 0; w < kIprWords; ++w) {
            r.push_back({store.name("IPR", w), 0x300 + 4u * static_cast<std::uint32_t>(w),
                         store.numbered("PRI_", 4, 8, 0, 8, 4 * w)});
        }
        return r;
    }();
    return regs;
}

std::optional<std::uint32_t> Nvic::peek_register(std::uint32_t offset) const {
    for (const RegisterDecl& r : registers()) {
        if (r.offset == offset) return const_cast<Nvic*>(this)->read(offset);
    }
    return std::nullopt;
}

}  // namespace sim
