// A few Thumb encodings, labels and a literal pool: enough to write the small programs that
// pin down how the emulator takes exceptions, counts instructions and reaches the board.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_image.hpp"

namespace thumb {

class Asm {
  public:
    explicit Asm(std::uint32_t base) : base_(base) {}

    std::uint32_t base() const { return base_; }
    std::uint32_t here() const { return base_ + 2 * static_cast<std::uint32_t>(h_.size()); }
    void label(const std::string& name) { labels_[name] = here(); }
    std::uint32_t addr(const std::string& name) const { return labels_.at(name); }

    void movs(int rd, int imm8) { emit(0x2000 | rd << 8 | imm8); }
    void adds(int rd, int imm8) { emit(0x3000 | rd << 8 | imm8); }
    void cmp(int rn, int imm8) { emit(0x2800 | rn << 8 | imm8); }
    // ADD.W rd, rn, #imm8: a 32-bit encoding.
    void add_w(int rd, int rn, int imm8) {
        emit(0xF100 | rn);
        emit(rd << 8 | imm8);
    }
    void ldr(int rt, int rn, int offset = 0) { emit(0x6800 | (offset / 4) << 6 | rn << 3 | rt); }
    void str(int rt, int rn, int offset = 0) { emit(0x6000 | (offset / 4) << 6 | rn << 3 | rt); }
    void strb(int rt, int rn) { emit(0x7000 | rn << 3 | rt); }
    void strh(int rt, int rn) { emit(0x8000 | rn << 3 | rt); }
    // MOV with high registers (r8-r15).
    void mov(int rd, int rm) { emit(0x4600 | (rd >> 3) << 7 | rm << 3 | (rd & 7)); }
    void mrs(int rd, int sysm) {
        emit(0xF3EF);
        emit(0x8000 | rd << 8 | sysm);
    }
    void msr(int sysm, int rn) {
        emit(0xF380 | rn);
        emit(0x8800 | sysm);
    }
    void isb() {
        emit(0xF3BF);
        emit(0x8F6F);
    }
    // VMOV s0, rt and VMOV rt, s0: the first FP instruction sets CONTROL.FPCA.
    void vmov_s0_from(int rt) {
        emit(0xEE00);
        emit(rt << 12 | 0x0A10);
    }
    void vmov_from_s0(int rt) {
        emit(0xEE10);
        emit(rt << 12 | 0x0A10);
    }
    // ITTT EQ: the next three instructions run only if Z is set.
    void ittt_eq() { emit(0xBF02); }
    void cmp_rr(int rn, int rm) { emit(0x4280 | rm << 3 | rn); }
    // Pads with NOPs up to `addr`.
    void align_to(std::uint32_t addr) {
        while (here() < addr) nop();
    }
    void bx_lr() { emit(0x4770); }
    void cpsid() { emit(0xB672); }
    void cpsie() { emit(0xB662); }
    void nop() { emit(0xBF00); }
    void raw(std::uint16_t h) { emit(h); }
    void spin() { emit(0xE7FE); }  // b .

    void b(const std::string& target) { branch(target, 0xE000, 11); }
    void bne(const std::string& target) { branch(target, 0xD100, 8); }
    // LDR rt, =value: the word goes into the next pool().
    void ldr_const(int rt, std::uint32_t value) {
        lits_.push_back(Lit{h_.size(), rt, value});
        emit(0);
    }
    void pool() {
        if (here() & 2) nop();
        for (const Lit& l : lits_) {
            const std::uint32_t pc = (base_ + 2 * static_cast<std::uint32_t>(l.at) + 4) & ~3u;
            const std::uint32_t off = here() - pc;
            if (off > 1020) throw std::logic_error("literal out of reach");
            h_[l.at] = static_cast<std::uint16_t>(0x4800 | l.rt << 8 | off / 4);
            emit(l.value & 0xFFFF);
            emit(l.value >> 16);
        }
        lits_.clear();
    }

    std::vector<std::uint8_t> bytes() {
        for (const Fix& f : fixes_) {
            const std::uint32_t at = base_ + 2 * static_cast<std::uint32_t>(f.at);
            const std::int32_t off =
                static_cast<std::int32_t>(labels_.at(f.target)) - static_cast<std::int32_t>(at + 4);
            const std::int32_t reach = 1 << f.bits;  // in bytes: the field counts halfwords
            if (off < -reach || off >= reach) throw std::logic_error("branch out of reach");
            const std::uint32_t field =
                (static_cast<std::uint32_t>(off) >> 1) & ((1u << f.bits) - 1);
            h_[f.at] = static_cast<std::uint16_t>(f.op | field);
        }
        std::vector<std::uint8_t> out;
        for (std::uint16_t v : h_) {
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        return out;
    }

  private:
    struct Fix {
        std::size_t at;
        std::string target;
        std::uint16_t op;
        int bits;
    };
    struct Lit {
        std::size_t at;
        int rt;
        std::uint32_t value;
    };
    void emit(int v) { h_.push_back(static_cast<std::uint16_t>(v)); }
    void branch(const std::string& target, std::uint16_t op, int bits) {
        fixes_.push_back(Fix{h_.size(), target, op, bits});
        emit(0);
    }

    std::uint32_t base_;
    std::vector<std::uint16_t> h_;
    std::map<std::string, std::uint32_t> labels_;
    std::vector<Fix> fixes_;
    std::vector<Lit> lits_;
};

// An image: the vector table at the start of flash, then the code. `vectors` maps exception
// numbers to labels; every other vector points at the label "Default_Handler", which the
// program must define (a `spin()`), and which becomes a symbol so that the CPU sees the trap.
inline sim::ElfImage image(Asm& code, std::uint32_t initial_sp,
                           const std::map<int, std::string>& vectors) {
    constexpr int kWords = 113;
    std::vector<std::uint32_t> table(kWords, code.addr("Default_Handler") | 1u);
    table[0] = initial_sp;
    table[1] = code.addr("reset") | 1u;
    for (const auto& [e, name] : vectors) table[static_cast<std::size_t>(e)] = code.addr(name) | 1u;
    sim::ElfImage img;
    sim::ElfImage::Chunk vt{0x08000000, {}};
    for (std::uint32_t w : table) {
        for (int b = 0; b < 4; ++b) vt.bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    img.chunks.push_back(std::move(vt));
    img.chunks.push_back(sim::ElfImage::Chunk{code.base(), code.bytes()});
    sim::ElfImage::Symbol s;
    s.name = "Default_Handler";
    s.value = code.addr("Default_Handler") | 1u;
    s.size = 2;
    s.func = true;
    s.global = true;
    img.symbols.push_back(s);
    return img;
}

}  // namespace thumb
