#include "stack_use.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace sim {

StackGauge::StackGauge(EmuCpu& cpu) : cpu_(cpu) {
    std::uint32_t heap = 0;
    try {
        heap = cpu.symbol("_Min_Heap_Size");
    } catch (const std::runtime_error&) {
        // No reserve named: paint from the end of the static data.
    }
    low_ = (cpu.symbol("_end") + heap + 3u) & ~3u;
    top_ = cpu.symbol("_estack") & ~3u;
    if (low_ >= top_ || low_ < EmuCpu::kRamBase || top_ > EmuCpu::kRamBase + EmuCpu::kRamSize) {
        throw std::runtime_error("stack gauge: no stack range between _end and _estack");
    }
    // A function-local static of _sbrk (C++ mangling of _sbrk::heap_break).
    try {
        heap_break_ = cpu.symbol("_ZZ5_sbrkE10heap_break");
    } catch (const std::runtime_error&) {
        heap_break_ = 0;
    }
}

void StackGauge::paint() {
    const std::vector<std::uint32_t> words((top_ - low_) / 4, kPaint);
    cpu_.write_memory(low_, words.data(), words.size() * 4);
}

void StackGauge::note_reset() {
    deepest_before_ = deepest_overall();
    ++resets_;
}

std::uint32_t StackGauge::deepest_overall() {
    return std::max(deepest_before_, deepest());
}

std::uint32_t StackGauge::lowest_touched() {
    std::vector<std::uint32_t> words((top_ - low_) / 4);
    cpu_.read_memory(low_, words.data(), words.size() * 4);
    std::uint32_t from = 0;
    if (heap_break_ != 0) {
        const std::uint32_t brk = cpu_.read_word(heap_break_);
        if (brk > low_ && brk < top_) from = (brk - low_ + 3u) / 4;
    }
    const auto it = std::find_if(words.begin() + from, words.end(),
                                 [](std::uint32_t w) { return w != kPaint; });
    return low_ + static_cast<std::uint32_t>(it - words.begin()) * 4;
}

std::uint32_t StackGauge::deepest() {
    return top_ - lowest_touched();
}

std::uint32_t StackGauge::untouched() {
    std::vector<std::uint32_t> words((top_ - low_) / 4);
    cpu_.read_memory(low_, words.data(), words.size() * 4);
    const auto it =
        std::find_if(words.begin(), words.end(), [](std::uint32_t w) { return w != kPaint; });
    return static_cast<std::uint32_t>(it - words.begin()) * 4;
}

}  // namespace sim
