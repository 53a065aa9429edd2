// SysTick: a 24-bit down-counter clocked by HCLK (CLKSOURCE 1) or HCLK/8 (CLKSOURCE 0).
// Computed lazily from the time it last started; the next 1 -> 0 step is an event.
//
// Not modelled: CALIB beyond a fixed value, SKEW.
#pragma once

#include <cstdint>

#include "model.hpp"
#include "scheduler.hpp"

namespace sim {

class SysTick : public Model {
  public:
    explicit SysTick(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    bool enabled() const { return (ctrl_ & 1u) != 0; }
    std::uint32_t reload() const { return load_; }
    std::uint64_t clock_hz() const;
    // Clock periods between two interrupts: LOAD + 1.
    std::uint64_t period_clocks() const { return std::uint64_t{load_} + 1; }
    std::uint64_t wraps() const { return wraps_; }

    // Called by the board when HCLK changes: keeps the count, changes the rate.
    void clock_changed();
    // System reset: stopped, LOAD and VAL 0, COUNTFLAG clear, the next wrap dropped.
    void system_reset();

  private:
    std::uint32_t current() const;
    void rebase(std::uint32_t value);
    void schedule();
    void on_wrap();

    std::uint32_t ctrl_ = 0;
    std::uint32_t load_ = 0;
    bool countflag_ = false;
    // While enabled: the count was `base_val_` at `base_time_`, clocked at `base_hz_`.
    std::uint32_t base_val_ = 0;
    Time base_time_ = 0;
    std::uint64_t base_hz_ = 0;
    std::uint32_t stopped_val_ = 0;
    Scheduler::Id event_ = 0;
    // Time from a count of `span_clocks_` at `span_hz_` to its step to 0.
    std::uint64_t span_clocks_ = 0;
    std::uint64_t span_hz_ = 0;
    Time span_ = 0;
    std::uint64_t wraps_ = 0;
};

}  // namespace sim
