// Power controller: regulator scale, over-drive entry, backup-domain write access (DBP).
#pragma once

#include <cstdint>

#include "model.hpp"
#include "scheduler.hpp"

namespace sim {

class Pwr : public Model {
  public:
    explicit Pwr(Board& board);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    bool dbp() const { return (cr_ & (1u << 8)) != 0; }
    // 1, 2 or 3.
    int scale() const;
    bool overdrive() const;
    // System reset: every register at its reset value, so DBP is cleared and the backup
    // domain is write-protected again; an over-drive step in progress is dropped.
    void system_reset();

  private:
    std::uint32_t cr_ = 0;
    std::uint32_t csr_ = 0;
    Scheduler::Id od_event_ = 0;
};

}  // namespace sim
