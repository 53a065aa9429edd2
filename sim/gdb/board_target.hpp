// A board and the emulated core on it, as the gdb server debugs them: `monitor reset`
// builds both afresh from the image, so every model, the RAM and the core start from their
// reset state. Board time goes on from where it was, so traces and displays stay in order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board.hpp"
#include "elf_image.hpp"
#include "emu_cpu.hpp"
#include "gdb_stub.hpp"

namespace gdb {

// A core reset (the chip's VECTRESET) on a board that stays: the core afresh from the
// image, RAM cleared, and the core's own system peripherals (NVIC, SCB, SysTick) at their
// reset values; the chip's other peripherals keep their state. For boards that others
// (a pty, a display) hold on to and that cannot be built again. Returns what was reset.
std::string reset_core(sim::Board& board, sim::EmuCpu& cpu);

class BoardTarget : public Target {
  public:
    BoardTarget(sim::BoardConfig config, sim::ElfImage image);
    ~BoardTarget() override;

    sim::Board& board() { return *board_; }
    sim::EmuCpu& cpu() override { return *cpu_; }
    std::string reset() override;
    // Called before a reset drops the old board, and after it with the new one, so that
    // whatever watches the board can let go and attach again.
    void on_reset(std::function<void()> before, std::function<void(sim::Board&)> after) {
        before_reset_ = std::move(before);
        after_reset_ = std::move(after);
    }

  private:
    sim::BoardConfig config_;
    sim::ElfImage image_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::EmuCpu> cpu_;
    std::function<void()> before_reset_;
    std::function<void(sim::Board&)> after_reset_;
};

}  // namespace gdb
