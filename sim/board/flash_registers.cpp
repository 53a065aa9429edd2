// The flash interface's register map as declarations, and its registers read without a
// read's effects.
#include "flash.hpp"

namespace sim {

namespace {

constexpr FieldDecl kAcrFields[] = {{"LATENCY", 0, 4}, {"PRFTEN", 8, 1}, {"ICEN", 9, 1},
                                    {"DCEN", 10, 1},   {"ICRST", 11, 1}, {"DCRST", 12, 1}};
constexpr FieldDecl kSrFields[] = {{"EOP", 0, 1},    {"OPERR", 1, 1},  {"WRPERR", 4, 1},
                                   {"PGAERR", 5, 1}, {"PGPERR", 6, 1}, {"PGSERR", 7, 1},
                                   {"RDERR", 8, 1},  {"BSY", 16, 1}};
constexpr FieldDecl kCrFields[] = {{"PG", 0, 1},     {"SER", 1, 1},    {"MER", 2, 1},
                                   {"SNB", 3, 4},    {"PSIZE", 8, 2},  {"STRT", 16, 1},
                                   {"EOPIE", 24, 1}, {"ERRIE", 25, 1}, {"LOCK", 31, 1}};
constexpr RegisterDecl kRegisters[] = {
    {"ACR", 0x00, kAcrFields}, {"SR", 0x0C, kSrFields}, {"CR", 0x10, kCrFields}};

}  // namespace

std::span<const RegisterDecl> FlashIf::registers() const {
    return kRegisters;
}

std::optional<std::uint32_t> FlashIf::peek_register(std::uint32_t offset) const {
    if (offset == 0x00) return acr_;
    if (offset == 0x0C) return 0;
    if (offset == 0x10) return 0x80000000u;  // locked
    return std::nullopt;
}

}  // namespace sim
