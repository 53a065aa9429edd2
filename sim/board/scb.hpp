// System control block (0xE000ED00 .. 0xE000ED8F): priorities of the system handlers,
// the priority grouping, pend bits, CPACR.
//
// Not modelled: fault status registers, VTOR relocation (kept, not used by the native
// CPU), sleep control, AIRCR.SYSRESETREQ (the board's system reset is
// Board::system_reset(), for the debugger).
#pragma once

#include <cstdint>

#include "model.hpp"

namespace sim {

class Nvic;

class Scb : public Model {
  public:
    Scb(Board& board, Nvic& nvic);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;

    std::uint32_t cpacr() const { return cpacr_; }
    std::uint32_t vtor() const { return vtor_; }
    // System reset: VTOR, CPACR, SCR, CCR and SHCSR at their reset values (the priorities
    // and the pend bits are the NVIC's).
    void system_reset();

  private:
    Nvic& nvic_;
    std::uint32_t vtor_ = 0;
    std::uint32_t cpacr_ = 0;
    std::uint32_t ccr_ = 0;
    std::uint32_t scr_ = 0;
    std::uint32_t shcsr_ = 0;
};

}  // namespace sim
