#include "board_target.hpp"

namespace gdb {

std::string system_reset(sim::Board& board, sim::EmuCpu& cpu) {
    board.system_reset();
    // RAM cleared, as the core has always started here; the chip's SRAM would keep its
    // content, which the start-up code overwrites where the image uses it.
    cpu.restart(false);
    return "system reset at board time " + sim::format_time(board.now()) +
           ": core, RAM (cleared) and every peripheral at their reset values; the backup " +
           "domain (RTC, RCC_BDCR with the LSE, backup registers) kept";
}

BoardTarget::BoardTarget(sim::BoardConfig config, const sim::ElfImage& image)
    : board_(std::make_unique<sim::Board>(config)),
      cpu_(std::make_unique<sim::EmuCpu>(*board_, image)) {}

BoardTarget::~BoardTarget() = default;

}  // namespace gdb
