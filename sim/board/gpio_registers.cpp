// A GPIO port's register map as declarations, and its registers read without a read's
// effects.
#include "gpio.hpp"

namespace sim {

std::span<const RegisterDecl> Gpio::registers() const {
    static const std::vector<RegisterDecl>& regs = []() -> std::vector<RegisterDecl>& {
        static DeclStore store;
        auto& r = store.registers();
        r.push_back({"MODER", 0x00, store.numbered("MODER", kPins, 2, 0, 2)});
        r.push_back({"OTYPER", 0x04, store.numbered("OT", kPins, 1, 0, 1)});
        r.push_back({"OSPEEDR", 0x08, store.numbered("OSPEEDR", kPins, 2, 0, 2)});
        r.push_back({"PUPDR", 0x0C, store.numbered("PUPDR", kPins, 2, 0, 2)});
        r.push_back({"IDR", 0x10, store.numbered("IDR", kPins, 1, 0, 1)});
        r.push_back({"ODR", 0x14, store.numbered("ODR", kPins, 1, 0, 1)});
        r.push_back({"BSRR", 0x18,
                     store.join(store.numbered("BS", kPins, 1, 0, 1),
                                store.numbered("BR", kPins, 1, 16, 1))});
        static constexpr FieldDecl kLckk[] = {{"LCKK", 16, 1}};
        r.push_back({"LCKR", 0x1C, store.join(store.numbered("LCK", kPins, 1, 0, 1), kLckk)});
        r.push_back({"AFRL", 0x20, store.numbered("AFRL", 8, 4, 0, 4)});
        r.push_back({"AFRH", 0x24, store.numbered("AFRH", 8, 4, 0, 4, 8)});
        return r;
    }();
    return regs;
}

std::optional<std::uint32_t> Gpio::peek_register(std::uint32_t offset) const {
    if (offset == 0x18) return 0;  // BSRR is write-only
    if (offset > 0x24 || (offset & 3) != 0) return std::nullopt;
    return peek(offset);
}

}  // namespace sim
