// The VCD trace: header GTKWave reads, changes in time order, board time in nanoseconds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Blk_LED_Stat.h"
#include "board.hpp"
#include "hal.h"
#include "native_cpu.hpp"
#include "vcd.hpp"

using namespace sim;

namespace {

struct Dump {
    std::string timescale;
    std::map<std::string, std::string> names;  // identifier -> signal
    std::map<std::string, char> initial;       // signal -> level in $dumpvars
    std::vector<std::tuple<unsigned long long, std::string, char>> changes;
    bool times_increase = true;
    unsigned long long last_time = 0;
};

// Reads back what a viewer reads: declarations, initial dump, then "#t" and value lines.
Dump parse(const std::string& path) {
    Dump d;
    std::ifstream in(path);
    std::string tok;
    bool in_dumpvars = false;
    bool seen_time = false;
    unsigned long long t = 0;
    while (in >> tok) {
        if (tok == "$timescale") {
            std::string a, b;
            in >> a >> b;
            d.timescale = a + " " + b;
        } else if (tok == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            d.names[id] = name;
        } else if (tok == "$dumpvars") {
            in_dumpvars = true;
        } else if (tok == "$end") {
            in_dumpvars = false;
        } else if (tok[0] == '#') {
            const unsigned long long nt = std::stoull(tok.substr(1));
            if (seen_time && nt <= t) d.times_increase = false;
            t = nt;
            seen_time = true;
            d.last_time = t;
        } else if ((tok[0] == '0' || tok[0] == '1' || tok[0] == 'x') &&
                   d.names.count(tok.substr(1))) {
            const std::string& name = d.names[tok.substr(1)];
            if (in_dumpvars) {
                d.initial[name] = tok[0];
            } else {
                d.changes.emplace_back(t, name, tok[0]);
            }
        }
    }
    return d;
}

std::string temp_path(const char* name) {
    return ::testing::TempDir() + name + std::to_string(::getpid()) + ".vcd";
}

}  // namespace

TEST(Vcd, ChangesSentAheadAreWrittenInTimeOrder) {
    Board board;
    NativeCpu cpu(board);
    const std::string path = temp_path("ahead");
    {
        VcdWriter vcd(board, path, VcdWriter::kDefaultSignals, {{"PA2", '1'}});
        ASSERT_TRUE(vcd.ok());
        cpu.run_for(1 * ms);
        const Time t0 = board.now();
        // A frame's first bits reported ahead, then the LED changing in between them.
        board.signal("PA2", false, t0 + 10 * us);
        board.signal("PA2", true, t0 + 30 * us);
        board.signal("PB7", true, t0);  // not declared: left out
        cpu.run_for(20 * us);
        board.signal("PA5", true);
        board.signal("PA5", true);  // no change: nothing written
        cpu.run_for(1 * ms);
        board.signal("PA5", false);
        vcd.close();
        board.signal("PA5", true);  // after close: dropped
    }
    const Dump d = parse(path);
    EXPECT_EQ(d.timescale, "1 ns");
    ASSERT_EQ(d.names.size(), 3u);
    EXPECT_EQ(d.initial.at("PA5"), '0');  // the pin's level when the trace began
    EXPECT_EQ(d.initial.at("PA2"), '1');
    EXPECT_EQ(d.initial.at("PA3"), '0');
    EXPECT_TRUE(d.times_increase);
    ASSERT_EQ(d.changes.size(), 4u);
    const unsigned long long t0 = 1000000;  // 1 ms in ns
    EXPECT_EQ(d.changes[0], std::make_tuple(t0 + 10000, std::string("PA2"), '0'));
    EXPECT_EQ(std::get<1>(d.changes[1]), "PA5");
    EXPECT_GE(std::get<0>(d.changes[1]), t0 + 20000);
    EXPECT_LT(std::get<0>(d.changes[1]), t0 + 30000);
    EXPECT_EQ(d.changes[2], std::make_tuple(t0 + 30000, std::string("PA2"), '1'));
    EXPECT_EQ(std::get<1>(d.changes[3]), "PA5");
    EXPECT_EQ(std::get<2>(d.changes[3]), '0');
    EXPECT_GE(d.last_time, std::get<0>(d.changes[3]));
    std::remove(path.c_str());
}

TEST(Vcd, TraceOfTheLedJob) {
    Board board;
    NativeCpu cpu(board);
    const std::string path = temp_path("led");
    VcdWriter vcd(board, path);
    uint8_t job = 0;
    uwTick = 0;
    for (uint32_t tick = 0; tick <= 6100; ++tick) {
        uwTick = tick;
        Blk_LED_Stat_with_Init(&job, 1000, 2000);
    }
    vcd.close();
    const Dump d = parse(path);
    std::vector<char> levels;
    for (const auto& c : d.changes) levels.push_back(std::get<2>(c));
    EXPECT_EQ(levels, (std::vector<char>{'1', '0', '1', '0', '1'}));
    EXPECT_TRUE(d.times_increase);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings_text();
    std::remove(path.c_str());
}
