// GPIO port (placeholder: the full model replaces this).
#pragma once

#include <cstdint>

#include "model.hpp"

namespace sim {

class Gpio : public Model {
public:
    Gpio(Board& board, int port);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

private:
    int port_;
};

}  // namespace sim
