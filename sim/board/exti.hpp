// EXTI: edge detection on lines 0-22, pending bits, and the interrupt requests they drive.
//
// Not modelled: events (EMR is stored and does nothing: there is no WFE), the GPIO line
// sources (no SYSCFG_EXTICR routing), lines 19 and 20. A pending bit latches only while
// its line is unmasked.
#pragma once

#include <cstdint>

#include "model.hpp"

namespace sim {

class Exti : public Model {
  public:
    static constexpr int kLines = 23;
    static constexpr int kRtcWakeupLine = 22;

    explicit Exti(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    // The level of a line's source (the RTC drives line 22). Edges are detected here.
    void set_line(int line, bool level);
    bool line(int line) const { return (levels_ >> line) & 1u; }
    std::uint32_t pending() const { return pr_; }
    // System reset: every register 0, the requests to the NVIC withdrawn. The sources'
    // levels are theirs and stay (the RTC's wake-up output survives a system reset).
    void system_reset();

  private:
    void update_irqs();

    std::uint32_t imr_ = 0;
    std::uint32_t emr_ = 0;
    std::uint32_t rtsr_ = 0;
    std::uint32_t ftsr_ = 0;
    std::uint32_t swier_ = 0;
    std::uint32_t pr_ = 0;
    std::uint32_t levels_ = 0;
    std::uint32_t requests_ = 0;  // PR & IMR as last given to the NVIC
};

}  // namespace sim
