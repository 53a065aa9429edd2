// The core that runs the firmware on vboard's board: the host build of the sources on the
// native CPU, or the chip image under the emulated one. The main loop only hands out board
// time and asks whether the firmware stopped.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "board.hpp"
#include "cpu_common.hpp"

namespace sim {
class EmuCpu;
}

namespace vboard {

class BoardCpu {
  public:
    virtual ~BoardCpu() = default;
    // Runs the firmware up to board time `t`. May return earlier (a debugger stop); the
    // board's time says how far it got.
    virtual void run_until(sim::Time t) = 0;
    virtual const std::optional<sim::Trapped>& trap() const = 0;
    bool halted() const { return trap().has_value(); }
    // What the core shows of a trap beyond its handler, for the line that reports it:
    // where it stopped and, in a fault handler, the fault registers. Empty on a CPU that
    // has no such state (the host build).
    virtual std::string trap_detail() { return ""; }
    // For the banner: "native", "emulated Cortex-M4, build/.../firmware.elf".
    virtual std::string description() const = 0;
    // Extra lines for the summary at exit.
    virtual void summary(std::FILE*) {}
    // The emulated core, for tools that need it (nullptr on the native CPU).
    virtual sim::EmuCpu* emu() { return nullptr; }
    // The firmware's second counter (GLB_uint32_vCountRTC) as it stands in its memory.
    virtual std::optional<std::uint32_t> second_counter() = 0;
    // "native" or "emu".
    virtual const char* kind() const = 0;
    // The chip's system reset with the firmware started again from its entry (a debugger's
    // `monitor reset`); returns what was reset. Only when reset_refused() is empty.
    virtual std::string system_reset() = 0;
    // Why this core cannot be reset, or empty when it can.
    virtual std::string reset_refused() const { return ""; }
};

// The host build of the firmware, started on its own thread.
std::unique_ptr<BoardCpu> make_native_cpu(sim::Board& board);

// The chip image at `elf_path`, checked first. On a file that is missing or no image for
// this chip, returns nullptr with `error` set to one line naming the file; its advice is
// to build the image when `elf_path` is the repository's own, and about the file itself
// when the user `named` it.
std::unique_ptr<BoardCpu> make_emu_cpu(sim::Board& board, const std::string& elf_path, bool named,
                                       std::string& error);

}  // namespace vboard
