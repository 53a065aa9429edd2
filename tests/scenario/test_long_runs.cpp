// Long runs, fast-forwarded: the 1 ms tick wrapping after 49.7 days, a board day of
// requests, and the second counter at the end of its range.
//
// Two fast-forwards stand in for weeks and years of uptime, and each keeps what the firmware
// can see consistent. The tick is started just short of its wrap, before the firmware's first
// instruction, so every wait the firmware ever starts begins there. The second counter is
// stored just after a wake-up, when nothing in the firmware holds an old value of it.
#include <gtest/gtest.h>

#include "date_text.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "H_F4_RTC.h"
#include "H_F4_UART2.h"
#include "Wait_Itvl.h"
#include "booted.hpp"
#include "firmware_run.hpp"
#include "hal.h"
#include "regs/core.hpp"
#include "serial_peer.hpp"

using namespace sim;
using namespace std::string_view_literals;

namespace {

constexpr Time kRequestSilence = 50 * ms;
constexpr Time kByte = 10 * sec / 115200;

// The request's last byte and its 50 ms of silence end at `t`.
Time send_at(std::size_t bytes, Time t) {
    return t - kRequestSilence - bytes * kByte;
}

}  // namespace

// ---- The tick's wrap ------------------------------------------------------------------------

// Both waits on the board's own SysTick, with the tick a few milliseconds short of its wrap:
// each ends on the first tick more than its interval after it began, across the wrap.
TEST(TickWrap, BothWaitsMeasureAcrossTheWrap) {
    test::Booted b;
    constexpr uint32_t kInterval = 20;

    uwTick = 0xFFFFFFFFu - 9;
    uint8_t job = 0;
    uint32_t start = 0;
    ASSERT_EQ(Wait_mSec_Seq(&job, &start, kInterval), -1);
    int result = -1;
    uint32_t after = start;
    while (result == -1 && after - start <= kInterval + 1) {
        b.cpu.run_for(100 * us);
        const uint32_t before = uwTick;
        result = Wait_mSec_Seq(&job, &start, kInterval);
        after = uwTick;
        if (result == -1) {
            ASSERT_LE(before - start, kInterval) << "still waiting past its end";
        }
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(job, 0);
    EXPECT_GE(after - start, kInterval + 1);
    EXPECT_LE(after - start, kInterval + 2);
    EXPECT_LT(after, start) << "the wait was meant to span the wrap";

    uwTick = 0xFFFFFFFFu - 5;
    const uint32_t tick0 = uwTick;
    const Time t0 = b.board.now();
    Wait_mSec(kInterval);
    EXPECT_EQ(uwTick - tick0, kInterval + 1);
    EXPECT_GE(b.board.now() - t0, kInterval * ms);
    EXPECT_LE(b.board.now() - t0, (kInterval + 1) * ms + 100 * us);
    EXPECT_LT(uwTick, tick0);
    EXPECT_TRUE(b.board.warnings().empty()) << b.board.warnings_text();
}

// The whole firmware 49.7 days after start-up: the LED's phases keep their lengths through
// the wrap, and a send cut off by a line error ends with its time-out of 4 ms a byte though
// the tick wraps while it runs; then the port is up and answers again.
TEST(TickWrap, LedPhasesAndASendTimeOutSpanTheWrap) {
    test::FirmwareRun run;
    // HAL_Init starts the tick at once; it wraps 1.8 s later, in the LED's first off-phase.
    uwTick = 0xFFFFFFFFu - 1800 + 1;
    ScriptedPeer peer(run.board);
    std::vector<SignalChange> led;
    run.board.on_signal([&](const SignalChange& s) {
        if (s.name == "PA5") led.push_back(s);
    });
    ASSERT_TRUE(run.cpu.run_until_true([&] { return run.board.usart2.listening(); }, 2 * sec));

    const std::string request(300, 'w');
    run.cpu.run_until(1000 * ms);
    peer.send(request);
    ASSERT_TRUE(run.cpu.run_until_true([&] { return peer.received().size() >= 10; }, 1 * sec));
    const Time reply_start = peer.received().front().start;
    const uint32_t tick_sending = uwTick;
    peer.send_faulty('#', LineFault::framing);
    ASSERT_TRUE(
        run.cpu.run_until_true([&] { return !run.board.usart2.listening(); }, 1 * ms, 10 * us));
    ASSERT_TRUE(
        run.cpu.run_until_true([&] { return run.board.usart2.listening(); }, 3 * sec, 100 * us));
    const Time up = run.board.now();
    EXPECT_GT(tick_sending, 0xFFFFF000u);
    EXPECT_LT(uwTick, 1000u) << "the tick was meant to wrap during the time-out";
    // Timed from the send's first pass after the start, a few microseconds before the first
    // bit; the port comes up on the pass after the 1201st tick.
    EXPECT_GE(up - reply_start, request.size() * 4 * ms);
    EXPECT_LE(up - reply_start, request.size() * 4 * ms + 1200 * us);

    peer.clear();
    peer.send(std::string("after the wrap"));
    run.cpu.run_for(100 * ms);
    EXPECT_EQ(peer.text(), "after the wrap");

    run.cpu.run_until(5 * sec);
    ASSERT_GE(led.size(), 4u);
    for (std::size_t i = 1; i < led.size(); i++) {
        const Time want = led[i - 1].level ? 1000 * ms : 2000 * ms;
        const Time d = led[i].time - led[i - 1].time;
        EXPECT_GE(d, want) << "phase " << i;
        EXPECT_LE(d, want + 1100 * us) << "phase " << i;
    }
    EXPECT_LT(led[1].time, 1800 * ms);
    EXPECT_GT(led[2].time, 1800 * ms) << "the wrap was meant to fall in the second phase";
    EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
}

// ---- A board day ----------------------------------------------------------------------------

// 24 hours of board time from 2024/02/28 18:00:00, through midnight into the leap day, with a
// request every 5 s (a read of the RTC, of the counter, or an echo in turn), each reply
// checked byte for byte against std::chrono's calendar. The 1 ms tick runs from a little
// before each request until its reply is out; between requests only the RTC's wake-up
// interrupts, so the board skips ahead a second at a time. The firmware sees a tick that
// stands still while it idles, as under a debugger; the RTC and the counter see the day.
TEST(LongRuns, ABoardDayOfRequestsEveryReplyChecked) {
    using namespace std::chrono;
    test::FirmwareRun run;
    ScriptedPeer peer(run.board);
    ASSERT_TRUE(run.cpu.run_until_true([&] { return run.board.usart2.listening(); }, 2 * sec));
    const uint32_t tick_on = run.board.bus.read(systick::CTRL) & ~systick::CTRL_COUNTFLAG;
    ASSERT_NE(tick_on & systick::CTRL_ENABLE, 0u);

    const sys_seconds start = sys_days{2024y / February / 28} + 18h;
    peer.send("RTC C00," + test::date_text(start) + '\0');
    ASSERT_TRUE(run.cpu.run_until_true([&] { return peer.received().size() >= 25; }, 1 * sec));
    ASSERT_EQ(peer.text(), "OK : RTC C00 : Set RTC OK");
    const Time set = peer.received().front().start;

    constexpr int kEvery = 5;
    constexpr int kRequests = 86400 / kEvery;
    int checked = 0;
    for (int k = 1; k <= kRequests; k++) {
        std::string request, want;
        const std::string when = test::date_text(start + seconds(k * kEvery));
        switch (k % 3) {
            case 0:
                request = std::string("RTC C01") + '\0';
                want = "OK : RTC C01 : " + when;
                break;
            case 1:
                request = std::string("RTC C02") + '\0';
                want = "OK : RTC C02 : " + when;
                break;
            default:
                request = std::string("#").append(std::to_string(k));
                want = request;
        }
        // Handled 400 ms into its second, well clear of both clocks' second boundaries.
        const Time handled = set + static_cast<Time>(k) * kEvery * sec + 400 * ms;
        const Time first_byte = send_at(request.size(), handled);
        run.cpu.run_until(first_byte - 2 * ms);
        run.board.bus.write(systick::CTRL, tick_on);
        peer.clear();
        run.cpu.run_until(first_byte);
        peer.send(request);
        run.cpu.run_until(handled + want.size() * kByte + 3 * ms);
        run.board.bus.write(systick::CTRL, 0);
        ASSERT_EQ(peer.text(), want) << "request " << k;
        ASSERT_EQ(peer.errors(), 0u);
        checked++;
    }
    EXPECT_EQ(checked, kRequests);
    EXPECT_GE(run.board.now() - set, 86400 * sec);
    EXPECT_FALSE(run.cpu.halted());
    EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
}

// ---- The second counter's end ---------------------------------------------------------------

// 4294967295 is 2136/02/07 06:28:15; one wake-up later the counter wraps to 0 and reports
// 2000/01/01 00:00:00. No set can bring it there (the years end at 2099), so the count is
// stored right after a wake-up: 136 years of them, fast-forwarded.
TEST(LongRuns, SecondCounterReportsTheEndOfItsRangeAndWrapsToTheStart) {
    test::FirmwareRun run;
    ScriptedPeer peer(run.board);
    ASSERT_TRUE(run.cpu.run_until_true([&] { return run.board.usart2.listening(); }, 2 * sec));
    const uint32_t before = GLB_uint32_vCountRTC;
    ASSERT_TRUE(
        run.cpu.run_until_true([&] { return GLB_uint32_vCountRTC != before; }, 2 * sec, 100 * us));
    const Time wakeup = run.board.now();
    GLB_uint32_vCountRTC = 0xFFFFFFFFu - 2;

    const char* want[] = {"2136/02/07 06:28:13", "2136/02/07 06:28:14", "2136/02/07 06:28:15",
                          "2000/01/01 00:00:00", "2000/01/01 00:00:01"};
    for (int k = 0; k < 5; k++) {
        const std::string request = std::string("RTC C02") + '\0';
        run.cpu.run_until(send_at(request.size(), wakeup + k * sec + 500 * ms));
        peer.clear();
        peer.send(request);
        run.cpu.run_for(kRequestSilence + 10 * ms);
        EXPECT_EQ(peer.text(), std::string("OK : RTC C02 : ") + want[k]) << k;
    }
    EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
}
