// EXTI's register map as declarations, and its registers read without a read's effects.
#include "exti.hpp"

namespace sim {

std::span<const RegisterDecl> Exti::registers() const {
    static const std::vector<RegisterDecl>& regs = []() -> std::vector<RegisterDecl>& {
        static DeclStore store;
        auto& r = store.registers();
        r.push_back({"IMR", 0x00, store.numbered("MR", kLines, 1, 0, 1)});
        r.push_back({"EMR", 0x04, store.numbered("MR", kLines, 1, 0, 1)});
        r.push_back({"RTSR", 0x08, store.numbered("TR", kLines, 1, 0, 1)});
        r.push_back({"FTSR", 0x0C, store.numbered("TR", kLines, 1, 0, 1)});
        r.push_back({"SWIER", 0x10, store.numbered("SWIER", kLines, 1, 0, 1)});
        r.push_back({"PR", 0x14, store.numbered("PR", kLines, 1, 0, 1)});
        return r;
    }();
    return regs;
}

std::optional<std::uint32_t> Exti::peek_register(std::uint32_t offset) const {
    switch (offset) {
        case 0x00:
            return imr_;
        case 0x04:
            return emr_;
        case 0x08:
            return rtsr_;
        case 0x0C:
            return ftsr_;
        case 0x10:
            return swier_;
        case 0x14:
            return pr_;
        default:
            return std::nullopt;
    }
}

}  // namespace sim
