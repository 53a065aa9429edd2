// NVIC and the core's exception state: enables, pending and active bits, priorities,
// PRIMASK. The CPU (native or emulated) asks it which exception to take next.
//
// Not modelled: BASEPRI, FAULTMASK, sub-priority beyond tie-breaking, the IABR of system
// exceptions, STIR restrictions.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "model.hpp"

namespace sim {

class Nvic : public Model {
  public:
    static constexpr int kIrqs = 97;
    static constexpr int kExceptions = 16 + kIrqs;  // 113, the vector table's length
    static constexpr int kSysTick = 15;
    static constexpr int kPendSV = 14;

    explicit Nvic(Board& board);

    // Register block at 0xE000E100 .. 0xE000E4FF (ISER .. IPR).
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    // Peripheral interrupt lines, level sensitive: a high line pends its interrupt
    // whenever it is not active, and again when its handler returns.
    void set_line(int irq, bool level);
    bool line(int irq) const { return lines_[irq]; }
    // Pends an exception by number (SysTick, PendSV, or 16 + irq).
    void pend(int exception);
    void unpend(int exception);

    bool enabled_irq(int irq) const { return enabled_[irq]; }
    bool pending(int exception) const { return pending_[exception]; }
    bool active(int exception) const { return active_[exception]; }
    // Priority byte as written (only bits 7:4 kept); NMI -2, HardFault -1.
    int priority(int exception) const;
    void set_priority_byte(int exception, std::uint8_t value);
    unsigned prigroup() const { return prigroup_; }
    void set_prigroup(unsigned g) {
        prigroup_ = g & 7;
        stale_ = true;
    }

    bool primask() const { return primask_; }
    void set_primask(bool on) {
        if (on != primask_) stale_ = true;
        primask_ = on;
    }

    // The exception the core would take now, or 0 for none. The CPUs ask at every step,
    // and the answer changes only when the NVIC's state does: it is kept until then.
    int next_to_take() const {
        if (stale_) {
            next_ = pending_.none() ? 0 : search_next();
            stale_ = false;
        }
        return next_;
    }
    bool nothing_to_take() const { return stale_ ? pending_.none() : next_ == 0; }
    // Execution priority of the running code (256 in thread mode with nothing masked).
    int execution_priority() const;
    void enter(int exception);
    void exit(int exception);
    // Innermost active exception, 0 in thread mode.
    int current() const { return stack_.empty() ? 0 : stack_.back(); }
    std::uint64_t taken(int exception) const { return taken_[exception]; }

    // System reset: nothing enabled, pending or active, every priority 0, PRIGROUP 0,
    // PRIMASK clear. A line still held high pends again, as it would at once on the chip;
    // reset its source first. The counts of exceptions taken go on.
    void system_reset();

  private:
    int group_priority(int exception) const;
    int search_next() const;

    std::array<bool, kIrqs> enabled_{};
    std::array<bool, kIrqs> lines_{};
    // One bit an exception, looked through by set bit: few are ever pending at once.
    struct ExceptionBits {
        std::array<std::uint64_t, 2> words{};
        bool operator[](int e) const { return (words[e >> 6] >> (e & 63)) & 1u; }
        void set(int e, bool on) {
            const std::uint64_t bit = std::uint64_t{1} << (e & 63);
            words[e >> 6] = on ? words[e >> 6] | bit : words[e >> 6] & ~bit;
        }
        bool none() const { return (words[0] | words[1]) == 0; }
        // The first set bit at or after `e`, or kExceptions.
        int next(int e) const {
            for (int w = e >> 6; w < 2; ++w) {
                std::uint64_t bits = words[w];
                if (w == e >> 6) bits &= ~std::uint64_t{0} << (e & 63);
                if (bits != 0) return w * 64 + std::countr_zero(bits);
            }
            return kExceptions;
        }
    };
    static_assert(kExceptions <= 128);
    ExceptionBits pending_;
    std::array<bool, kExceptions> active_{};
    std::array<std::uint8_t, kExceptions> prio_{};
    std::array<std::uint64_t, kExceptions> taken_{};
    std::vector<int> stack_;
    unsigned prigroup_ = 0;
    bool primask_ = false;
    mutable int next_ = 0;
    mutable bool stale_ = true;
};

}  // namespace sim
