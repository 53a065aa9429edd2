// The VCD trace: header GTKWave reads, changes in time order, board time in the unit asked
// (nanoseconds unless told), on disk as it goes, every failure to write it reported.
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
    EXPECT_EQ(d.initial.at("PA5_LED"), '0');  // the pin's level when the trace began
    EXPECT_EQ(d.initial.at("PA2_USART2_TX"), '1');
    EXPECT_EQ(d.initial.at("PA3_USART2_RX"), '0');
    EXPECT_TRUE(d.times_increase);
    ASSERT_EQ(d.changes.size(), 4u);
    const unsigned long long t0 = 1000000;  // 1 ms in ns
    EXPECT_EQ(d.changes[0], std::make_tuple(t0 + 10000, std::string("PA2_USART2_TX"), '0'));
    EXPECT_EQ(std::get<1>(d.changes[1]), "PA5_LED");
    EXPECT_GE(std::get<0>(d.changes[1]), t0 + 20000);
    EXPECT_LT(std::get<0>(d.changes[1]), t0 + 30000);
    EXPECT_EQ(d.changes[2], std::make_tuple(t0 + 30000, std::string("PA2_USART2_TX"), '1'));
    EXPECT_EQ(std::get<1>(d.changes[3]), "PA5_LED");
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

// A coarser unit divides every time stamp, rounding down; the header says which unit.
TEST(Vcd, TimesAreInTheUnitAsked) {
    for (const auto& [unit, text] :
         {std::pair{10 * us, "10 us"}, std::pair{1 * ms, "1 ms"}, std::pair{100 * ns, "100 ns"}}) {
        SCOPED_TRACE(text);
        Board board;
        NativeCpu cpu(board);
        const std::string path = temp_path("unit");
        VcdWriter vcd(board, path, {"PA5"}, {}, unit);
        cpu.run_for(2 * ms);
        board.signal("PA5", true, board.now() + 25 * us + 999 * ns);
        cpu.run_for(1 * ms);
        ASSERT_TRUE(vcd.close()) << vcd.error();
        const Dump d = parse(path);
        EXPECT_EQ(d.timescale, text);
        ASSERT_EQ(d.changes.size(), 1u);
        EXPECT_EQ(std::get<0>(d.changes[0]), (2 * ms + 25 * us + 999 * ns) / unit);
        EXPECT_EQ(d.last_time, (3 * ms) / unit);
        std::remove(path.c_str());
    }
}

// flush() puts on disk everything before the board's time: a program killed after it
// leaves those changes in the file.
TEST(Vcd, FlushPutsWhatHappenedOnDisk) {
    Board board;
    NativeCpu cpu(board);
    const std::string path = temp_path("flush");
    VcdWriter vcd(board, path);
    cpu.run_for(1 * ms);
    board.signal("PA5", true);
    cpu.run_for(1 * ms);
    board.signal("PA2", true, board.now() + 1 * ms);  // ahead: not yet final
    ASSERT_TRUE(vcd.flush()) << vcd.error();
    const Dump before_close = parse(path);
    ASSERT_EQ(before_close.changes.size(), 1u);
    EXPECT_EQ(std::get<1>(before_close.changes[0]), "PA5_LED");
    cpu.run_for(2 * ms);
    ASSERT_TRUE(vcd.close());
    EXPECT_EQ(parse(path).changes.size(), 2u);
    std::remove(path.c_str());
}

// A trace that cannot be written says so, with the system's reason, at the first flush
// or at the close at the latest, and stays failed.
TEST(Vcd, WriteFailuresAreReportedWithTheReason) {
    {
        Board board;
        VcdWriter vcd(board, "/nonexistent-dir/t.vcd");
        EXPECT_FALSE(vcd.ok());
        EXPECT_EQ(vcd.error(), "cannot write /nonexistent-dir/t.vcd: No such file or directory");
    }
    {
        Board board;
        NativeCpu cpu(board);
        VcdWriter vcd(board, "/dev/full");
        EXPECT_TRUE(vcd.ok());  // the header is still in the buffer
        cpu.run_for(1 * ms);
        board.signal("PA5", true);
        EXPECT_FALSE(vcd.flush());
        EXPECT_EQ(vcd.error(), "cannot write /dev/full: No space left on device");
        EXPECT_FALSE(vcd.close());
        EXPECT_EQ(vcd.error(), "cannot write /dev/full: No space left on device");
    }
    {
        Board board;
        VcdWriter vcd(board, "/dev/full");
        EXPECT_FALSE(vcd.close()) << "the close must show the bytes it could not write";
    }
}
