// EXTI (placeholder: the full model replaces this).
#pragma once

#include <cstdint>

#include "model.hpp"

namespace sim {

class Exti : public Model {
public:
    explicit Exti(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
};

}  // namespace sim
