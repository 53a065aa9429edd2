// PWR's register map as declarations, and its registers read without a read's effects.
#include "pwr.hpp"

namespace sim {

namespace {

constexpr FieldDecl kCrFields[] = {
    {"LPDS", 0, 1},    {"PDDS", 1, 1},  {"CWUF", 2, 1},  {"CSBF", 3, 1},    {"PVDE", 4, 1},
    {"PLS", 5, 3},     {"DBP", 8, 1},   {"FPDS", 9, 1},  {"LPUDS", 10, 1},  {"MRUDS", 11, 1},
    {"ADCDC1", 13, 1}, {"VOS", 14, 2},  {"ODEN", 16, 1}, {"ODSWEN", 17, 1}, {"UDEN", 18, 2},
    {"FMSSR", 20, 1},  {"FISSR", 21, 1}};
constexpr FieldDecl kCsrFields[] = {{"WUF", 0, 1},      {"SBF", 1, 1},     {"PVDO", 2, 1},
                                    {"BRR", 3, 1},      {"EWUP2", 7, 1},   {"EWUP1", 8, 1},
                                    {"BRE", 9, 1},      {"VOSRDY", 14, 1}, {"ODRDY", 16, 1},
                                    {"ODSWRDY", 17, 1}, {"UDRDY", 18, 2}};
constexpr RegisterDecl kRegisters[] = {{"CR", 0x0, kCrFields}, {"CSR", 0x4, kCsrFields}};

}  // namespace

std::span<const RegisterDecl> Pwr::registers() const {
    return kRegisters;
}

std::optional<std::uint32_t> Pwr::peek_register(std::uint32_t offset) const {
    if (offset == 0x0) return cr_;
    if (offset == 0x4) return csr_;
    return std::nullopt;
}

}  // namespace sim
