// RTC (placeholder: the full model replaces this).
#pragma once

#include <cstdint>

#include "model.hpp"

namespace sim {

class Rtc : public Model {
public:
    explicit Rtc(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    // RTCCLK changed (source selected, LSE ready, RTCEN).
    void clock_changed();
    // Backup-domain reset: every RTC register back to its reset value.
    void backup_reset();
};

}  // namespace sim
