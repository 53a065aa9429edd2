// USART2's register map as declarations, and its registers read without a read's effects.
#include "usart.hpp"

namespace sim {

namespace {

constexpr FieldDecl kSrFields[] = {{"PE", 0, 1},   {"FE", 1, 1},   {"NF", 2, 1}, {"ORE", 3, 1},
                                   {"IDLE", 4, 1}, {"RXNE", 5, 1}, {"TC", 6, 1}, {"TXE", 7, 1},
                                   {"LBD", 8, 1},  {"CTS", 9, 1}};
constexpr FieldDecl kDrFields[] = {{"DR", 0, 9}};
constexpr FieldDecl kBrrFields[] = {{"DIV_Fraction", 0, 4}, {"DIV_Mantissa", 4, 12}};
constexpr FieldDecl kCr1Fields[] = {
    {"SBK", 0, 1},    {"RWU", 1, 1},   {"RE", 2, 1},    {"TE", 3, 1},   {"IDLEIE", 4, 1},
    {"RXNEIE", 5, 1}, {"TCIE", 6, 1},  {"TXEIE", 7, 1}, {"PEIE", 8, 1}, {"PS", 9, 1},
    {"PCE", 10, 1},   {"WAKE", 11, 1}, {"M", 12, 1},    {"UE", 13, 1},  {"OVER8", 15, 1}};
constexpr FieldDecl kCr2Fields[] = {{"ADD", 0, 4},    {"LBDL", 5, 1},  {"LBDIE", 6, 1},
                                    {"LBCL", 8, 1},   {"CPHA", 9, 1},  {"CPOL", 10, 1},
                                    {"CLKEN", 11, 1}, {"STOP", 12, 2}, {"LINEN", 14, 1}};
constexpr FieldDecl kCr3Fields[] = {{"EIE", 0, 1},   {"IREN", 1, 1},   {"IRLP", 2, 1},
                                    {"HDSEL", 3, 1}, {"NACK", 4, 1},   {"SCEN", 5, 1},
                                    {"DMAR", 6, 1},  {"DMAT", 7, 1},   {"RTSE", 8, 1},
                                    {"CTSE", 9, 1},  {"CTSIE", 10, 1}, {"ONEBIT", 11, 1}};
constexpr FieldDecl kGtprFields[] = {{"PSC", 0, 8}, {"GT", 8, 8}};

constexpr RegisterDecl kRegisters[] = {{"SR", 0x00, kSrFields},    {"DR", 0x04, kDrFields},
                                       {"BRR", 0x08, kBrrFields},  {"CR1", 0x0C, kCr1Fields},
                                       {"CR2", 0x10, kCr2Fields},  {"CR3", 0x14, kCr3Fields},
                                       {"GTPR", 0x18, kGtprFields}};

}  // namespace

std::span<const RegisterDecl> Usart::registers() const {
    return kRegisters;
}

std::optional<std::uint32_t> Usart::peek_register(std::uint32_t offset) const {
    switch (offset) {
        case kSR:
            return sr_;
        case kDR:
            return rdr_;
        case kBRR:
            return brr_;
        case kCR1:
            return cr1_;
        case kCR2:
            return cr2_;
        case kCR3:
            return cr3_;
        case kGTPR:
            return gtpr_;
        default:
            return std::nullopt;
    }
}

}  // namespace sim
