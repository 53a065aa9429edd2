// USART (placeholder: the full model replaces this).
#pragma once

#include <cstdint>

#include "model.hpp"

namespace sim {

class Usart : public Model {
public:
    explicit Usart(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    // PCLK1 changed.
    void clock_changed();
};

}  // namespace sim
