// The chip image itself under the emulated core: start-up clocks, the heartbeat, the
// serial echo, and the trap when the crystal never starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "serial_peer.hpp"

using namespace sim;

namespace {

// Fixture for the tests that run the real image. Each test calls boot() itself, so it can pass its
// own BoardConfig and attach listeners before any emulated time passes.
class EmuFirmware : public ::testing::Test {
  protected:
    // The ASSERT only returns from boot(), leaving both pointers null, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test before it dereferences them.
    void boot(BoardConfig config = {}) {
        ASSERT_TRUE(std::filesystem::exists(FIRMWARE_ELF))
            << "no chip image at " FIRMWARE_ELF
               " (build it with `make firmware`, or point "
               "the FIRMWARE_ELF cache variable at one)";
        board = std::make_unique<Board>(config);
        cpu = std::make_unique<EmuCpu>(*board, FIRMWARE_ELF);
    }
    // Reads a full 32 bits at the symbol's address, so callers must mask the result for a narrower
    // variable.
    std::uint32_t word(const char* name) { return cpu->read_word(cpu->symbol(name)); }

    // Declared before cpu, which is built on a reference to it: members are destroyed in reverse
    // order, so the board outlives the CPU.
    std::unique_ptr<Board> board;
    std::unique_ptr<EmuCpu> cpu;
};

TEST(EmuImage, FileThatIsNoArmImageIsRefusedWithItsName) {
    const std::string path = ::testing::TempDir() + "not_an_image.elf";
    {
        // The enclosing block closes the stream, so the bytes are flushed to disk before EmuCpu
        // opens the file.
        std::ofstream out(path, std::ios::binary);
        // The literal is split because a hex escape takes every hex digit that follows, and the E
        // of ELF would be read as part of it. The first four bytes match the ELF magic, so the
        // refusal must come from a later check.
        out << "\x7F"
               "ELF but not really, just text long enough to hold a header....";
    }
    Board board;
    try {
        EmuCpu cpu(board, path);
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_THROW(EmuCpu(board, path + ".missing"), std::runtime_error);
}

TEST_F(EmuFirmware, StartUpLeavesTheClockTreeAndTickAsProgrammed) {
    ASSERT_NO_FATAL_FAILURE(boot());
    cpu->run_for(1 * sec);
    // The message after << is evaluated only when the assertion fails, so trap() is dereferenced
    // only once the core has halted.
    ASSERT_FALSE(cpu->halted()) << cpu->trap()->handler;
    EXPECT_EQ(word("SystemCoreClock"), 180'000'000u);
    EXPECT_EQ(board->rcc.hclk_hz(), 180'000'000u);
    EXPECT_EQ(board->rcc.pclk1_hz(), 45'000'000u);
    EXPECT_EQ(board->rcc.pclk2_hz(), 90'000'000u);
    // SysTick counts reload + 1 cycles: 180,000 at 180 MHz gives a 1 ms tick.
    EXPECT_EQ(board->systick.reload(), 179'999u);
    EXPECT_TRUE(board->systick.enabled());
    EXPECT_TRUE(board->warnings().empty()) << board->warnings_text();
}

TEST_F(EmuFirmware, HeartbeatIsOneSecondOnTwoOff) {
    ASSERT_NO_FATAL_FAILURE(boot());
    std::vector<SignalChange> led;
    board->on_signal([&](const SignalChange& s) {
        if (s.name == "PA5") led.push_back(s);
    });
    cpu->run_for(10 * sec);
    ASSERT_FALSE(cpu->halted()) << cpu->trap()->handler;
    // Changes fall near 0, 1, 3, 4, 6, 7 and 9 s after the first one, so ten seconds hold at least
    // six even with start-up and tick lag.
    ASSERT_GE(led.size(), 6u);
    // A phase ends on the first tick after its interval, read up to one tick after it began.
    const Time slack = 1 * ms + 100 * us;
    for (std::size_t i = 0; i < led.size(); ++i) {
        ASSERT_EQ(led[i].level, i % 2 == 0) << "change " << i << " at " << format_time(led[i].time);
        if (i == 0) continue;
        const Time d = led[i].time - led[i - 1].time;
        // Change i ends the phase that change i - 1 began, so the earlier level picks the length:
        // high lasts 1 s, low 2 s.
        const Time want = led[i - 1].level ? 1000 * ms : 2000 * ms;
        EXPECT_GE(d, want) << "phase " << i << " ending at " << format_time(led[i].time);
        EXPECT_LE(d, want + slack) << "phase " << i << " ending at " << format_time(led[i].time);
    }
    EXPECT_TRUE(board->warnings().empty()) << board->warnings_text();
}

TEST_F(EmuFirmware, MessageThatIsNoCommandComesBackAfterTheSilence) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ScriptedPeer peer(*board);
    ASSERT_TRUE(cpu->run_until_true(
        [&] { return (word("GLB_int16_vUART2_InitDone") & 0xFFFF) == 1; }, 2 * sec));
    peer.send(std::string("hello, board"));
    const Time sent = peer.line_free_at();
    ASSERT_TRUE(cpu->run_until_true([&] { return peer.received().size() == 12; }, 1 * sec));
    // Runs on past the twelfth byte so that any surplus output would show up in the text
    // comparison.
    cpu->run_for(20 * ms);
    EXPECT_EQ(peer.text(), "hello, board");
    EXPECT_EQ(peer.errors(), 0u);
    // The reply starts on the 50th tick after the last byte, 49 to 50 ms after it.
    const Time start = peer.received().front().start;
    EXPECT_GE(start, sent + 49 * ms);
    EXPECT_LE(start, sent + 51 * ms);
    EXPECT_FALSE(cpu->halted());
    EXPECT_TRUE(board->warnings().empty()) << board->warnings_text();
}

// Interrupts land between any two instructions here: the RTC wake-up, the USART and the
// tick all run against the main loop while both clocks are set and read.
TEST_F(EmuFirmware, SetTimeThenBothClocksReadTheSameAdvancingTime) {
    ASSERT_NO_FATAL_FAILURE(boot());
    ScriptedPeer peer(*board);
    ASSERT_TRUE(cpu->run_until_true(
        [&] { return (word("GLB_int16_vUART2_InitDone") & 0xFFFF) == 1; }, 2 * sec));
    // Sends one request so that its 50 ms of silence ends at `t`, returns the whole reply.
    const auto request = [&](const std::string& m, Time t) {
        peer.clear();
        // Ten bits per byte on the wire at 115200 baud: the 28-byte set request takes about 2.4
        // ms. Multiplying before dividing keeps the integer result precise.
        const Time frames = m.size() * 10 * sec / 115200;
        cpu->run_until(t - 50 * ms - frames);
        peer.send(m);
        cpu->run_until_true([&] { return !peer.received().empty(); }, 1 * sec);
        std::size_t seen = 0;
        // Ends after a 5 ms window with no new byte; one byte takes about 87 us, so a reply still
        // in flight keeps the loop going.
        do {
            seen = peer.received().size();
            cpu->run_for(5 * ms);
        } while (peer.received().size() != seen);
        return peer.text();
    };
    using namespace std::string_literals;
    // The s suffix keeps the trailing \0 as part of the request; a plain C string would lose it.
    EXPECT_EQ(request("RTC C00,2023/12/31 23:59:59\0"s, board->now() + 100 * ms),
              "OK : RTC C00 : Set RTC OK");
    // request() clears the peer first, so front() is the first byte of the set reply, used as the
    // origin for the reads below.
    const Time set = peer.received().front().start;
    const char* want[] = {"2023/12/31 23:59:59", "2024/01/01 00:00:00", "2024/01/01 00:00:01"};
    // Reads aim at 300 and 600 ms into each second, clear of the second boundaries. k = 1 crosses
    // midnight into the new year.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(want[k]);
        const Time base = set + static_cast<Time>(k) * sec;
        EXPECT_EQ(request("RTC C01\0"s, base + 300 * ms), "OK : RTC C01 : "s + want[k]);
        EXPECT_EQ(request("RTC C02\0"s, base + 600 * ms), "OK : RTC C02 : "s + want[k]);
    }
    EXPECT_EQ(peer.errors(), 0u);
    EXPECT_FALSE(cpu->halted());
    EXPECT_TRUE(board->warnings().empty()) << board->warnings_text();
}

TEST_F(EmuFirmware, CrystalThatNeverStartsEndsInTheErrorTrap) {
    BoardConfig config;
    config.lse_crystal = false;
    ASSERT_NO_FATAL_FAILURE(boot(config));
    std::vector<std::string> notices;
    board->on_notice([&](Time, const std::string& n) { notices.push_back(n); });
    cpu->run_for(8 * sec);
    // Fatal, because the checks below dereference trap().
    ASSERT_TRUE(cpu->halted());
    EXPECT_EQ(cpu->trap()->handler, "Error_Handler");
    // The LSE time-out is 5 s of ticks.
    EXPECT_GE(cpu->trap()->time, 5 * sec);
    // The 10 ms margin covers the start-up code that runs before the wait, plus tick rounding.
    EXPECT_LT(cpu->trap()->time, 5 * sec + 10 * ms);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "trap: Error_Handler (interrupts masked)"),
              notices.end());
}

}  // namespace
