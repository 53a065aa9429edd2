// Which function of the chip image an address lies in, for races that report where their
// interrupts landed.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "elf_image.hpp"

namespace dual {

// "Receive_UART2" for _Z13Receive_UART2PhS_: the name without its parameters.
inline std::string plain_name(const std::string& symbol) {
    int status = 0;
    char* d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (d == nullptr) return symbol;
    std::string name(d);
    std::free(d);
    return name.substr(0, name.find('('));
}

inline std::string function_at(std::uint32_t addr) {
    static const sim::ElfImage image = sim::ElfImage::load(FIRMWARE_ELF);
    for (const auto& sym : image.symbols) {
        const std::uint32_t begin = sym.value & ~1u;
        if (sym.func && addr >= begin && addr < begin + sym.size) return plain_name(sym.name);
    }
    return "?";
}

// " (main 80, SysTick_Handler 6)": how many of `addrs` lie in each function.
inline std::string by_function(const std::set<std::uint32_t>& addrs) {
    if (addrs.empty()) return "";
    std::map<std::string, std::size_t> n;
    for (std::uint32_t a : addrs) ++n[function_at(a)];
    std::string out = " (";
    for (const auto& [f, c] : n) {
        if (out.size() > 2) out += ", ";
        out += f + " " + std::to_string(c);
    }
    return out + ")";
}

}  // namespace dual
