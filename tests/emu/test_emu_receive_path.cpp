// The receive path's fuzz inputs on the chip image under the emulated core: the seeds in
// the tree and pseudo-random inputs of the same format (receive_run.hpp), each checked by
// the oracle as the fuzz target checks the host build. Bounded for `make test`: a fixed
// seed and a fixed number of inputs. Here the interrupts land between any two
// instructions, where on the native CPU they land at the HAL's preemption points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "receive_run.hpp"

namespace {

using Input = std::pair<std::string, std::vector<std::uint8_t>>;

constexpr int kRandomInputs = 40;

// Texts to send first, schedule bytes from the back: mostly back to back, some gaps about
// the 50 ms that ends a request, now and then a line error or a wait.
std::vector<std::uint8_t> random_input(std::mt19937& rng) {
    static const char* const kTexts[] = {"RTC C01", "RTC C02", "RTC C00,2024/02/29 12:00:00",
                                         "hello",   "RTC C0",  "\x01\xFF garbage"};
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<std::uint8_t> text;
    std::vector<std::uint8_t> schedule;
    const int requests = 1 + pick(rng) % 6;
    for (int r = 0; r < requests; ++r) {
        std::string t = kTexts[static_cast<std::size_t>(pick(rng)) % std::size(kTexts)];
        if (pick(rng) < 60) t.push_back('\0');
        if (pick(rng) < 15) t += std::string(static_cast<std::size_t>(pick(rng) * 5), 'x');
        for (std::size_t i = 0; i < t.size(); ++i) {
            const int p = pick(rng);
            std::uint8_t s;
            if (i == 0) {
                s = static_cast<std::uint8_t>(p < 70 ? 0xE0 + p % 20 : 0xC0 + p % 32);
            } else if (p < 85) {
                s = static_cast<std::uint8_t>(p);  // back to back
            } else if (p < 92) {
                s = static_cast<std::uint8_t>(0xA0 + p % 32);  // a gap within the request
            } else if (p < 97) {
                s = static_cast<std::uint8_t>(0xF4 + p % 10);  // a line error
                schedule.push_back(static_cast<std::uint8_t>(pick(rng)));
            } else {
                s = 0xFF;  // at the edge of the silence
                schedule.push_back(static_cast<std::uint8_t>(pick(rng) * 2));
            }
            schedule.push_back(s);
            text.push_back(static_cast<std::uint8_t>(t[i]));
            if (s == 0xFC || s == 0xFD) text.push_back('#');  // an overrun sends two
        }
        if (pick(rng) < 30) schedule.push_back(0xFE);
    }
    // FuzzedDataProvider takes the schedule from the back, the bytes from the front.
    std::vector<std::uint8_t> in = text;
    in.insert(in.end(), schedule.rbegin(), schedule.rend());
    return in;
}

TEST(EmuReceivePath, FuzzInputsPassTheOracle) {
    std::vector<Input> inputs;
    for (const auto& e : std::filesystem::directory_iterator(RECEIVE_CORPUS)) {
        std::ifstream f(e.path(), std::ios::binary);
        inputs.emplace_back(e.path().filename().string(),
                            std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {}));
    }
    std::sort(inputs.begin(), inputs.end());
    ASSERT_GE(inputs.size(), 10u) << "the seeds in " << RECEIVE_CORPUS;
    std::mt19937 rng(23);
    for (int i = 0; i < kRandomInputs; ++i) {
        inputs.emplace_back("random " + std::to_string(i), random_input(rng));
    }

    sim::Board board;
    sim::EmuCpu cpu(board, FIRMWARE_ELF);
    fuzz::ReceiveRun<sim::EmuCpu> run(board, cpu);
    ASSERT_EQ(run.boot(), "");
    for (const auto& [name, bytes] : inputs) {
        ASSERT_EQ(run.run(bytes.data(), bytes.size()), "") << name;
    }
    EXPECT_GT(run.replies(), inputs.size());
    std::printf("emulated receive path: %s\n", run.summary().c_str());
}

}  // namespace
