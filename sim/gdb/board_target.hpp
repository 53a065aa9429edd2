// A board and the emulated core on it, as the gdb server debugs them. `monitor reset` is
// the chip's system reset: every model back to its reset values except the backup domain,
// the core from the reset vector with RAM as it was. Board time goes on from where it was,
// so traces and displays stay in order.
#pragma once

#include <memory>
#include <string>

#include "board.hpp"
#include "elf_image.hpp"
#include "emu_cpu.hpp"
#include "gdb_stub.hpp"

namespace gdb {

// The system reset on a board that stays (whatever holds on to it, a pty, a display, a
// trace, stays attached), and the core restarted from the image. Returns what was reset,
// for the debugger's user.
std::string system_reset(sim::Board& board, sim::EmuCpu& cpu);

class BoardTarget : public Target {
  public:
    BoardTarget(sim::BoardConfig config, const sim::ElfImage& image);
    ~BoardTarget() override;

    sim::Board& board() { return *board_; }
    sim::EmuCpu& cpu() override { return *cpu_; }
    std::string reset() override { return system_reset(*board_, *cpu_); }

  private:
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::EmuCpu> cpu_;
};

}  // namespace gdb
