// The deepest stack use of the chip image, by painting: at reset the RAM between the end of
// the static data and heap reserve (_end + _Min_Heap_Size) and the top of the stack
// (_estack) is filled with a pattern; the lowest word no longer holding it marks the
// deepest the stack has reached. Painted by the harness, not by Reset_Handler, so the
// product spends neither flash nor start-up time on it; on a real board a debugger can
// paint the same range before the first instruction.
//
// The heap may grow past its reserve up to _estack - _Min_Stack_Size; where the image's
// own heap break (_sbrk's) shows it did, the region starts above it.
#pragma once

#include <cstdint>

#include "emu_cpu.hpp"

namespace sim {

class StackGauge {
  public:
    static constexpr std::uint32_t kPaint = 0xA5A5A5A5;

    // Finds the range from the image's symbols; throws if the image names no _end or
    // _estack.
    explicit StackGauge(EmuCpu& cpu);

    // Call after reset, before the core runs: the start-up code does not touch this range.
    void paint();
    // Call before a later reset clears RAM: keeps the deepest figure so far for
    // deepest_overall(). paint() again before the core runs, and deepest() counts from
    // that reset on.
    void note_reset();
    unsigned resets() const { return resets_; }

    std::uint32_t low() const { return low_; }  // first painted address
    std::uint32_t top() const { return top_; }  // _estack
    // Bytes below _estack the stack has reached since the last paint: from the lowest word
    // that lost its paint.
    std::uint32_t deepest();
    // The deepest over every run since the first paint, resets and all.
    std::uint32_t deepest_overall();
    // Bytes from the bottom of the range that still hold the paint, one word after another.
    std::uint32_t untouched();

  private:
    std::uint32_t lowest_touched();

    EmuCpu& cpu_;
    std::uint32_t low_ = 0;
    std::uint32_t top_ = 0;
    std::uint32_t heap_break_ = 0;      // address of _sbrk's break, 0 when the image has none
    std::uint32_t deepest_before_ = 0;  // over the runs before the last reset
    unsigned resets_ = 0;
};

}  // namespace sim
