#include "board_target.hpp"

namespace gdb {

std::string system_reset(sim::Board& board, sim::EmuCpu& cpu) {
    board.system_reset();
    // SRAM keeps its content through a system reset, as on the chip: what the firmware
    // left there can be read before the start-up code overwrites it.
    cpu.restart(false, true);
    return "system reset at board time " + sim::format_time(board.now()) +
           ": core and every peripheral at their reset values; RAM and the backup " +
           "domain (RTC, RCC_BDCR with the LSE, backup registers) kept";
}

BoardTarget::BoardTarget(sim::BoardConfig config, const sim::ElfImage& image)
    : board_(std::make_unique<sim::Board>(config)),
      cpu_(std::make_unique<sim::EmuCpu>(*board_, image)) {}

BoardTarget::~BoardTarget() = default;

}  // namespace gdb
