// NVIC and the core's exception state: enables, pending and active bits, priorities,
// PRIMASK. The CPU (native or emulated) asks it which exception to take next.
//
// Not modelled: BASEPRI, FAULTMASK, sub-priority beyond tie-breaking, the IABR of system
// exceptions, STIR restrictions.
#pragma once

#include <array>
#include <bitset>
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
    void set_prigroup(unsigned g) { prigroup_ = g & 7; }

    bool primask() const { return primask_; }
    void set_primask(bool on) { primask_ = on; }

    // The exception the core would take now, or 0 for none.
    int next_to_take() const;
    // Execution priority of the running code (256 in thread mode with nothing masked).
    int execution_priority() const;
    void enter(int exception);
    void exit(int exception);
    // Innermost active exception, 0 in thread mode.
    int current() const { return stack_.empty() ? 0 : stack_.back(); }
    std::uint64_t taken(int exception) const { return taken_[exception]; }

private:
    int group_priority(int exception) const;

    std::array<bool, kIrqs> enabled_{};
    std::array<bool, kIrqs> lines_{};
    std::bitset<kExceptions> pending_;  // a bitset: "nothing pending" is the common, cheap case
    std::array<bool, kExceptions> active_{};
    std::array<std::uint8_t, kExceptions> prio_{};
    std::array<std::uint64_t, kExceptions> taken_{};
    std::vector<int> stack_;
    unsigned prigroup_ = 0;
    bool primask_ = false;
};

}  // namespace sim
