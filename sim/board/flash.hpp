// Flash interface: wait states, prefetch and caches. Warns when the latency is too low
// for HCLK.
#pragma once

#include <cstdint>

#include "model.hpp"

namespace sim {

class FlashIf : public Model {
  public:
    explicit FlashIf(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    unsigned latency() const { return acr_ & 0xFu; }
    // Wait states HCLK needs at 2.7-3.6 V.
    static unsigned latency_needed(std::uint64_t hclk_hz);
    // Called by the board when HCLK changes.
    void check_latency();
    void system_reset() { acr_ = 0; }

  private:
    std::uint32_t acr_ = 0;
};

}  // namespace sim
