// One script, both CPUs: the host build under the native CPU and the chip image under the
// emulated one meet the same peer at the same board times, and what crosses their pins
// must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript.hpp"

using namespace dual;
using sim::ms;
using sim::sec;
using sim::us;

namespace {

// Both CPUs time everything by the 1 ms tick, counted from when their start-up code
// started SysTick. Start-up takes a different number of core clocks on each (one per
// instruction emulated; a fixed few per hardware access natively), so the two runs' ticks
// are out of phase; the comparison measures that shift and allows for it. What is left is
// the time from the tick to the deed. Natively only hardware accesses cost time; emulated,
// every instruction does, and before a reply the firmware copies and scans the whole
// message, some 15 000 instructions (85 us at 180 MHz) for the 2000 bytes here.
constexpr Time kReplyReaction = 150 * us;
// The LED job acts on the first main-loop pass after the tick: a few hundred instructions.
constexpr Time kLedReaction = 20 * us;

using namespace std::string_literals;

// Each request at a fixed board time, so the peer's bytes are the same on both CPUs to the
// picosecond. The set-time request is handled about 2.5525 s from reset; the reads that
// follow are handled about half a second into each second after it.
void line_session(Session& s) {
    ASSERT_TRUE(s.wait_listening()) << name(s.cpu());
    s.send_at("hello, board"s, 1000 * ms);
    s.send_at("RTC C01\0"s, 1500 * ms);
    s.send_at("RTC C02\0"s, 2000 * ms);
    s.send_at("RTC C00,2023/12/31 23:59:59\0"s, 2500 * ms);
    for (int k = 0; k < 3; ++k) {
        s.send_at("RTC C01\0"s, 3000 * ms + k * sec);
        s.send_at("RTC C02\0"s, 3250 * ms + k * sec);
    }
    s.send_at("RTC C00,2023/13/31 23:59:59\0"s, 6000 * ms);
    // A long reply; two requests arrive, each with its silence, while it goes out.
    std::string longer;
    for (int i = 0; i < 2000; ++i) longer += static_cast<char>('A' + i % 26);
    s.send_at(longer, 6500 * ms);
    s.send_at("RTC C01\0"s, 6750 * ms);
    s.send_at("RTC C02\0"s, 6820 * ms);
    s.run_until(7500 * ms);
}

std::vector<std::string> expected_line_replies() {
    std::string longer;
    for (int i = 0; i < 2000; ++i) longer += static_cast<char>('A' + i % 26);
    return {
        "hello, board",
        "OK : RTC C01 : 2000/01/01 00:00:01",
        "OK : RTC C02 : 2000/01/01 00:00:01",
        "OK : RTC C00 : Set RTC OK",
        "OK : RTC C01 : 2023/12/31 23:59:59",
        "OK : RTC C02 : 2023/12/31 23:59:59",
        "OK : RTC C01 : 2024/01/01 00:00:00",
        "OK : RTC C02 : 2024/01/01 00:00:00",
        "OK : RTC C01 : 2024/01/01 00:00:01",
        "OK : RTC C02 : 2024/01/01 00:00:01",
        "NG : RTC C00 : Parameter Error",
        longer,
        // The two requests are taken as one message once the long reply is done, and
        // answered a few microseconds after its last byte.
        "OK : RTC C01 : 2024/01/01 00:00:03",
    };
}

// Runs `script` on a fresh board with `cpu`, checks what every run must show, returns the
// transcript.
template <class Script>
Transcript run_on(Cpu cpu, Script script) {
    Session s(cpu);
    script(s);
    EXPECT_FALSE(s.target().halted()) << name(cpu) << ": " << s.target().trap_text();
    EXPECT_TRUE(s.board().warnings().empty()) << name(cpu) << ": " << s.board().warnings_text();
    return s.transcript();
}

void expect_line_session(const Transcript& t, Cpu cpu) {
    SCOPED_TRACE(name(cpu));
    for (const Entry& e : t.from_board) EXPECT_TRUE(e.ok) << time_text(e.time);
    EXPECT_EQ(t.replies(), expected_line_replies()) << listing(t);
}

}  // namespace

TEST(BothCpus, RequestReplySessionGivesTheSameLineTranscript) {
    const Transcript native = run_on(Cpu::native, line_session);
    const Transcript emulated = run_on(Cpu::emulated, line_session);
    expect_line_session(native, Cpu::native);
    expect_line_session(emulated, Cpu::emulated);
    EXPECT_TRUE(same_run(native, emulated, kReplyReaction, kLedReaction));
}

namespace {

void quiet_board(Session& s) {
    s.run_until(20 * sec);
}

// On for a second, off for two, from the first pass of the main loop. A phase ends on the
// first tick after its interval, read up to one tick after it began.
void expect_heartbeat(const Transcript& t, Cpu cpu) {
    SCOPED_TRACE(name(cpu));
    EXPECT_TRUE(t.to_board.empty());
    EXPECT_TRUE(t.from_board.empty());
    // On at 0.5 s, then an edge every 1 or 2 s up to 20 s.
    ASSERT_EQ(t.led.size(), 14u) << listing(t);
    for (std::size_t i = 0; i < t.led.size(); ++i) {
        EXPECT_EQ(t.led[i].value, i % 2 == 0 ? 1 : 0) << i;
        if (i == 0) continue;
        const Time d = t.led[i].time - t.led[i - 1].time;
        const Time want = i % 2 == 1 ? 1000 * ms : 2000 * ms;
        EXPECT_GE(d, want) << i;
        EXPECT_LE(d, want + kTickPeriod + 100 * us) << i;
    }
}

}  // namespace

TEST(BothCpus, HeartbeatTimelineIsTheSameOverTwentySeconds) {
    const Transcript native = run_on(Cpu::native, quiet_board);
    const Transcript emulated = run_on(Cpu::emulated, quiet_board);
    expect_heartbeat(native, Cpu::native);
    expect_heartbeat(emulated, Cpu::emulated);
    EXPECT_TRUE(same_run(native, emulated, kReplyReaction, kLedReaction));
}
