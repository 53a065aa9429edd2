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
constexpr Time kReaction = 150 * us;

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
    EXPECT_TRUE(same_run(native, emulated, kReaction));
}
