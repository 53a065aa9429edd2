// Host conversions per second of the calendar arithmetic (items_per_second).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "H_F4_RTC.h"

namespace {

// Walks the whole 32-bit range in uneven steps, so every year and time of day comes up.
constexpr uint32_t kStride = 86400u * 97u + 3607u;

void BM_ConvUlongSecToTimeString(benchmark::State& state) {
    uint8_t text[20];
    uint32_t count = 0;
    for (auto _ : state) {
        ConvUlongSecToTimeString(count, text);
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
        count += kStride;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvUlongSecToTimeString);

std::vector<std::array<uint8_t, kDtFields>> SampleDates() {
    std::vector<std::array<uint8_t, kDtFields>> dates;
    for (uint32_t i = 0; i < 4096; ++i) {
        const uint32_t year = 2000 + i * 37 % 135;
        dates.push_back({2, static_cast<uint8_t>(year / 100 % 10), static_cast<uint8_t>(year % 100),
                         static_cast<uint8_t>(1 + i % 12), static_cast<uint8_t>(1 + i * 7 % 28), 1,
                         static_cast<uint8_t>(i % 24), static_cast<uint8_t>(i * 13 % 60),
                         static_cast<uint8_t>(i * 29 % 60)});
    }
    return dates;
}

void BM_ConvTimeToULONG(benchmark::State& state) {
    const auto dates = SampleDates();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ConvTimeToULONG(dates[i].data()));
        i = (i + 1) % dates.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvTimeToULONG);

}  // namespace

BENCHMARK_MAIN();
