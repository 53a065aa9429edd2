// The SCB's register map as declarations. Its reads have no effects, so a peek is a read
// of a declared register.
#include "scb.hpp"

namespace sim {

namespace {

constexpr FieldDecl kCpuidFields[] = {{"Revision", 0, 4},
                                      {"PartNo", 4, 12},
                                      {"Constant", 16, 4},
                                      {"Variant", 20, 4},
                                      {"Implementer", 24, 8}};
constexpr FieldDecl kIcsrFields[] = {
    {"VECTACTIVE", 0, 9},  {"RETTOBASE", 11, 1}, {"VECTPENDING", 12, 7},
    {"ISRPENDING", 22, 1}, {"PENDSTCLR", 25, 1}, {"PENDSTSET", 26, 1},
    {"PENDSVCLR", 27, 1},  {"PENDSVSET", 28, 1}, {"NMIPENDSET", 31, 1}};
constexpr FieldDecl kVtorFields[] = {{"TBLOFF", 9, 21}};
constexpr FieldDecl kAircrFields[] = {{"VECTRESET", 0, 1},   {"VECTCLRACTIVE", 1, 1},
                                      {"SYSRESETREQ", 2, 1}, {"PRIGROUP", 8, 3},
                                      {"ENDIANESS", 15, 1},  {"VECTKEY", 16, 16}};
constexpr FieldDecl kScrFields[] = {
    {"SLEEPONEXIT", 1, 1}, {"SLEEPDEEP", 2, 1}, {"SEVONPEND", 4, 1}};
constexpr FieldDecl kCcrFields[] = {{"NONBASETHRDENA", 0, 1}, {"USERSETMPEND", 1, 1},
                                    {"UNALIGN_TRP", 3, 1},    {"DIV_0_TRP", 4, 1},
                                    {"BFHFNMIGN", 8, 1},      {"STKALIGN", 9, 1}};
constexpr FieldDecl kShpr1Fields[] = {{"PRI_4", 0, 8}, {"PRI_5", 8, 8}, {"PRI_6", 16, 8}};
constexpr FieldDecl kShpr2Fields[] = {{"PRI_11", 24, 8}};
constexpr FieldDecl kShpr3Fields[] = {{"PRI_14", 16, 8}, {"PRI_15", 24, 8}};
constexpr FieldDecl kShcsrFields[] = {
    {"MEMFAULTACT", 0, 1},     {"BUSFAULTACT", 1, 1},     {"USGFAULTACT", 3, 1},
    {"SVCALLACT", 7, 1},       {"MONITORACT", 8, 1},      {"PENDSVACT", 10, 1},
    {"SYSTICKACT", 11, 1},     {"USGFAULTPENDED", 12, 1}, {"MEMFAULTPENDED", 13, 1},
    {"BUSFAULTPENDED", 14, 1}, {"SVCALLPENDED", 15, 1},   {"MEMFAULTENA", 16, 1},
    {"BUSFAULTENA", 17, 1},    {"USGFAULTENA", 18, 1}};
constexpr FieldDecl kCpacrFields[] = {{"CP10", 20, 2}, {"CP11", 22, 2}};

constexpr RegisterDecl kRegisters[] = {
    {"CPUID", 0x00, kCpuidFields}, {"ICSR", 0x04, kIcsrFields},   {"VTOR", 0x08, kVtorFields},
    {"AIRCR", 0x0C, kAircrFields}, {"SCR", 0x10, kScrFields},     {"CCR", 0x14, kCcrFields},
    {"SHPR1", 0x18, kShpr1Fields}, {"SHPR2", 0x1C, kShpr2Fields}, {"SHPR3", 0x20, kShpr3Fields},
    {"SHCSR", 0x24, kShcsrFields}, {"CPACR", 0x88, kCpacrFields}};

}  // namespace

std::span<const RegisterDecl> Scb::registers() const {
    return kRegisters;
}

std::optional<std::uint32_t> Scb::peek_register(std::uint32_t offset) const {
    for (const RegisterDecl& r : kRegisters) {
        if (r.offset == offset) return const_cast<Scb*>(this)->read(offset);
    }
    return std::nullopt;
}

}  // namespace sim
