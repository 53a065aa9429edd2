// The chip's memory as a probe describes it to gdb (qXfer:memory-map:read): the flash in
// its erase sectors, the boot alias of flash read-only, RAM, its bit-band alias, the
// peripherals and the core's private bus. With it gdb refuses a plain write to flash
// (`set *(int*)0x08000000 = 0`), as it must on the chip, and `load` programs flash with
// the flash packets below: erase whole sectors, then write.
#pragma once

#include <string>
#include <string_view>

#include "emu_cpu.hpp"

namespace gdb {

const std::string& memory_map_xml();

// vFlashErase:ADDR,LENGTH, vFlashWrite:ADDR:BYTES, vFlashDone against the emulated flash.
// "OK", or "E01" for a range that is not whole sectors of flash (erase) or not in flash.
std::string flash_packet(std::string_view packet, sim::EmuCpu& cpu);

}  // namespace gdb
