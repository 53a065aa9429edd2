// System control block (0xE000ED00 .. 0xE000ED8F): priorities of the system handlers,
// the priority grouping, pend bits, CPACR, and the fault status and address registers the
// core sets when it faults (CFSR and HFSR write-1-to-clear, MMFAR and BFAR as written).
//
// Not modelled: DFSR, AFSR, VTOR relocation (kept, not used by the native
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

    // Fault status, as the core records a fault (bits are ORed in, as the chip's sticky
    // flags are; an address is kept with its valid bit in CFSR).
    static constexpr std::uint32_t kCfsrIaccviol = 1u << 0, kCfsrDaccviol = 1u << 1,
                                   kCfsrMstkerr = 1u << 4, kCfsrMmarvalid = 1u << 7,
                                   kCfsrIbuserr = 1u << 8, kCfsrPreciserr = 1u << 9,
                                   kCfsrImpreciserr = 1u << 10, kCfsrUnstkerr = 1u << 11,
                                   kCfsrStkerr = 1u << 12, kCfsrBfarvalid = 1u << 15,
                                   kCfsrUndefinstr = 1u << 16, kCfsrInvstate = 1u << 17,
                                   kCfsrInvpc = 1u << 18;
    static constexpr std::uint32_t kHfsrVecttbl = 1u << 1, kHfsrForced = 1u << 30,
                                   kHfsrDebugevt = 1u << 31;
    void record_fault(std::uint32_t cfsr, std::uint32_t hfsr);
    void record_bus_fault_address(std::uint32_t addr);
    void record_mem_fault_address(std::uint32_t addr);
    std::uint32_t cfsr() const { return cfsr_; }
    std::uint32_t hfsr() const { return hfsr_; }
    std::uint32_t mmfar() const { return mmfar_; }
    std::uint32_t bfar() const { return bfar_; }
    // System reset: VTOR, CPACR, SCR, CCR, SHCSR and the fault registers at their reset
    // values (the priorities and the pend bits are the NVIC's).
    void system_reset();

  private:
    Nvic& nvic_;
    std::uint32_t vtor_ = 0;
    std::uint32_t cpacr_ = 0;
    std::uint32_t ccr_ = 0;
    std::uint32_t scr_ = 0;
    std::uint32_t shcsr_ = 0;
    std::uint32_t cfsr_ = 0;
    std::uint32_t hfsr_ = 0;
    std::uint32_t mmfar_ = 0;
    std::uint32_t bfar_ = 0;
};

}  // namespace sim
