// SysTick's register map as declarations, and its registers read without a read's effects
// (reading CTRL here leaves COUNTFLAG set).
#include "systick.hpp"

namespace sim {

namespace {

constexpr FieldDecl kCtrlFields[] = {
    {"ENABLE", 0, 1}, {"TICKINT", 1, 1}, {"CLKSOURCE", 2, 1}, {"COUNTFLAG", 16, 1}};
constexpr FieldDecl kLoadFields[] = {{"RELOAD", 0, 24}};
constexpr FieldDecl kValFields[] = {{"CURRENT", 0, 24}};
constexpr FieldDecl kCalibFields[] = {{"TENMS", 0, 24}, {"SKEW", 30, 1}, {"NOREF", 31, 1}};
constexpr RegisterDecl kRegisters[] = {{"CTRL", 0x0, kCtrlFields},
                                       {"LOAD", 0x4, kLoadFields},
                                       {"VAL", 0x8, kValFields},
                                       {"CALIB", 0xC, kCalibFields}};

}  // namespace

std::span<const RegisterDecl> SysTick::registers() const {
    return kRegisters;
}

std::optional<std::uint32_t> SysTick::peek_register(std::uint32_t offset) const {
    switch (offset) {
        case 0x0:
            return ctrl_ | (countflag_ ? 1u << 16 : 0u);
        case 0x4:
            return load_;
        case 0x8:
            return current();
        case 0xC:
            return 0x40002328;
        default:
            return std::nullopt;
    }
}

}  // namespace sim
