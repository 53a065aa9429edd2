// The chip's memory as a probe describes it to gdb (qXfer:memory-map:read): the flash in
// its erase sectors, the boot alias of flash read-only, RAM, its bit-band alias, the
// peripherals and the core's private bus. With it gdb refuses a plain write to flash
// (`set *(int*)0x08000000 = 0`), as it must on the chip, and `load` programs flash with
// the flash packets below: erase whole sectors, then write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu_cpu.hpp"

namespace gdb {

const std::string& memory_map_xml();

// A `load` against the emulated flash: vFlashErase:ADDR,LENGTH, vFlashWrite:ADDR:BYTES,
// vFlashDone. "OK", or "E01" for an erase that is not whole sectors of flash, or a write
// outside what this load erased: on the chip, programming flash that was not erased leaves
// neither the old bytes nor the new. vFlashDone ends the load, as does the connection's end.
class FlashLoad {
  public:
    std::string packet(std::string_view packet, sim::EmuCpu& cpu);
    void end() { erased_.clear(); }

  private:
    bool erased(std::uint64_t addr, std::uint64_t len) const;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> erased_;  // [begin, end)
};

}  // namespace gdb
