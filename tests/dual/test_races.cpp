// Races between the main loop and the interrupt handlers, with bytes placed against the
// firmware's own tick to a few nanoseconds. On the emulated CPU an interrupt lands between
// any two blocks of the image, and between any two instructions of the code that races with
// the USART2 interrupt (the tick's countdown, the main loop's hand-over), so each placement
// finds the code at a different instruction; natively only at hardware accesses, which is
// cheap to run as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "image_functions.hpp"
#include "transcript.hpp"

using namespace dual;
using sim::ms;
using sim::ns;
using sim::sec;
using sim::us;

namespace {

// Counting payloads, so that a lost, doubled or reordered byte shows. They start at 0x01,
// well clear of any command's text.
std::vector<std::uint8_t> counting(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

constexpr int kUsart2Exception = 16 + 38;

// Offsets in picoseconds, either side of an instant.
using Offset = std::int64_t;
std::vector<Offset> sweep(Offset from_ns, Offset to_ns, Offset step_ns) {
    std::vector<Offset> v;
    for (Offset t = from_ns; t <= to_ns; t += step_ns) v.push_back(t * 1000);
    return v;
}
Time shifted(Time t, Offset d) {
    return static_cast<Time>(static_cast<Offset>(t) + d);
}

class Races : public ::testing::TestWithParam<Cpu> {
  protected:
    void SetUp() override {
        s = std::make_unique<Session>(GetParam());
        if (GetParam() == Cpu::emulated) {
            emu().interrupt_between_instructions_in({"SysTick_Handler", "Receive_UART2"});
            emu().on_exception_entry([this](int e, std::uint32_t return_addr) {
                if (e == kUsart2Exception) landed.insert(return_addr);
            });
        }
        ASSERT_TRUE(s->wait_listening());
        s->run_until(1000 * ms);
        tick0 = s->next_tick();
        rx_done = s->board().usart2.rx_byte_time();
        ASSERT_GT(rx_done, 0u);
    }
    void TearDown() override {
        if (!s) return;
        EXPECT_FALSE(s->target().halted()) << s->target().trap_text();
        EXPECT_EQ(s->peer().errors(), 0u);
        EXPECT_TRUE(s->board().warnings().empty()) << s->board().warnings_text();
        // The sweeps do land inside blocks there.
        if (GetParam() == Cpu::emulated) {
            EXPECT_GT(emu().mid_block_entries(), 0u);
        }
    }
    sim::EmuCpu& emu() { return static_cast<EmulatedTarget&>(s->target()).emu(); }
    void report(std::size_t placements) {
        std::string where = "natively interrupts come at hardware accesses";
        if (GetParam() == Cpu::emulated) {
            where = "USART2's interrupt (bytes in and out) entered at " +
                    std::to_string(landed.size()) + " distinct instruction boundaries" +
                    by_function(landed);
        }
        RecordProperty("placements", static_cast<int>(placements));
        RecordProperty("distinct_boundaries", static_cast<int>(landed.size()));
        std::printf("[ interleavings ] %s: %zu placements; %s\n", name(GetParam()), placements,
                    where.c_str());
    }
    // The last tick at or before `t` (the tick never changes rate after start-up), also
    // before `tick0`, which lies after the time it was measured at.
    Time tick_at_or_before(Time t) const {
        if (t >= tick0) return tick0 + (t - tick0) / kTickPeriod * kTickPeriod;
        return tick0 - (tick0 - t + kTickPeriod - 1) / kTickPeriod * kTickPeriod;
    }
    // Runs until every byte sent has come back, and a little longer.
    void drain(std::size_t bytes, Time limit) {
        s->target().run_until_true([&] { return s->peer().received().size() >= bytes; }, limit);
        s->run_until(s->board().now() + 200 * ms);
    }

    std::unique_ptr<Session> s;
    std::set<std::uint32_t> landed;  // where USART2's interrupt entered, for the report
    Time tick0 = 0;
    Time rx_done = 0;
};

// The 50th tick after a message's last byte hands the message over to the main loop. The
// next message's first byte is placed so that it completes at that tick plus an offset:
// coarsely across the whole tick period (40 us steps), then finely around the tick itself
// (25 ns, a few instructions at 180 MHz), where the tick's countdown, the main loop's copy
// and the byte's interrupt collide. However they fall, every byte comes back once, in
// order, and a message is never cut inside itself.
class HandOverRace : public Races {};
TEST_P(HandOverRace, NextMessagesFirstByteAroundTheHandOver) {
    std::vector<Offset> offsets;
    std::vector<bool> fine;
    for (Offset off : sweep(-1'000'000, 1'000'000, 40'000)) {
        offsets.push_back(off);
        fine.push_back(false);
    }
    for (Offset off : sweep(-2'000, 8'000, 25)) {
        offsets.push_back(off);
        fine.push_back(true);
    }

    std::vector<std::uint8_t> sent;
    std::vector<std::size_t> ends;  // where each message ends in `sent`
    Time start = tick_at_or_before(s->board().now()) + 2 * kTickPeriod + 300 * us;
    for (std::size_t i = 0; i <= offsets.size(); ++i) {
        const auto m = counting(3, static_cast<unsigned>(3 * i + 1));
        s->send_at(m, start);
        sent.insert(sent.end(), m.begin(), m.end());
        ends.push_back(sent.size());
        if (i == offsets.size()) break;
        const Time last_rxne = start + (m.size() - 1) * kPeerFrame + rx_done;
        const Time handover = tick_at_or_before(last_rxne) + 50 * kTickPeriod;
        start = shifted(handover, offsets[i]) - rx_done;
        // Hand the board time to the CPU as we go, so the queue never runs far ahead.
        s->run_until(last_rxne);
    }
    drain(sent.size(), 10 * sec);

    const Transcript t = s->transcript();
    std::vector<std::uint8_t> got;
    for (const Entry& e : t.from_board) got.push_back(static_cast<std::uint8_t>(e.value));
    ASSERT_EQ(got, sent);

    // Replies end only where messages end; find which messages were answered together.
    const std::set<std::size_t> boundaries(ends.begin(), ends.end());
    std::size_t at = 0;
    std::set<std::size_t> reply_ends;
    for (const std::string& r : t.replies()) {
        at += r.size();
        EXPECT_TRUE(boundaries.count(at)) << "a reply ends inside a message, at byte " << at;
        reply_ends.insert(at);
    }
    // Message i + 1 joined message i when no reply ended between them. Within the fine
    // sweep both outcomes must occur: the offsets straddle the very instant of hand-over.
    std::size_t joined_fine = 0, alone_fine = 0, joined = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const bool j = reply_ends.count(ends[i]) == 0;
        joined += j;
        if (fine[i]) (j ? joined_fine : alone_fine)++;
    }
    EXPECT_GT(joined_fine, 0u);
    EXPECT_GT(alone_fine, 0u);
    EXPECT_GT(joined, joined_fine);
    report(offsets.size());
}

// Bytes of one message 45 ms apart, each completing at a tick plus an offset swept in
// 10 ns steps across the tick interrupt. Each restarts the 50 ms countdown while the tick's
// handler may be counting it down: a restart undone would hand the message over 45 ms
// early, in two pieces. Every message must come back whole, after its silence.
class CountdownRace : public Races {};
TEST_P(CountdownRace, RestartByEachByteAgainstTheTick) {
    const std::vector<Offset> offsets = sweep(-500, 1'500, 10);
    constexpr std::size_t kPerMessage = 20;
    std::vector<std::vector<std::uint8_t>> messages;
    std::vector<Time> last_rxne;
    Time tick = tick_at_or_before(s->board().now()) + 2 * kTickPeriod;
    std::size_t k = 0;
    while (k < offsets.size()) {
        const auto m =
            counting(kPerMessage, static_cast<unsigned>(messages.size() * kPerMessage + 1));
        Time rxne = 0;
        for (std::size_t j = 0; j < m.size(); ++j, ++k) {
            rxne = shifted(tick, offsets[k % offsets.size()]);
            s->send_at(std::vector<std::uint8_t>{m[j]}, rxne - rx_done);
            s->run_until(rxne - rx_done);
            tick += 45 * kTickPeriod;
        }
        messages.push_back(m);
        last_rxne.push_back(rxne);
        tick += 100 * kTickPeriod;  // past the silence and the reply
    }
    std::size_t total = 0;
    for (const auto& m : messages) total += m.size();
    drain(total, 2 * sec);

    const Transcript t = s->transcript();
    const auto replies = t.replies();
    ASSERT_EQ(replies.size(), messages.size()) << listing(t);
    std::size_t first = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i], std::string(messages[i].begin(), messages[i].end()));
        // Its first byte, 49 to 50 ms (and a main-loop pass) after the message's last.
        const Time delay = t.from_board[first].time - last_rxne[i];
        EXPECT_GE(delay, 49 * ms) << time_text(delay);
        EXPECT_LE(delay, 50 * ms + 100 * us) << time_text(delay);
        first += replies[i].size();
    }
    report(k);
}

// The main loop's hand-over reads the countdown, sees 0, and masks USART2's interrupt. A byte
// taken between that look and the mask restarts the countdown: the message is growing
// again, and the hand-over must look again and leave it. The first byte of a new burst is
// placed one core clock further in each round, from well before that pass's look to after
// its mask, so that on the emulated CPU its interrupt lands at each instruction boundary in
// turn. Whatever the boundary, the finished message and the burst are answered either
// apart, each whole, or joined into one: never with the burst's first byte on the end of
// the finished message and the rest of the burst apart.
class HandOverRecheckRace : public Races {
  protected:
    static constexpr int kUsart2Irq = 38;
    // One core clock at 180 MHz.
    const Time kCycle = sim::cycles_to_time(1, 180'000'000);
    // A start a little after a tick, so that every round meets the main loop alike.
    Time next_start() const {
        return tick_at_or_before(s->board().now()) + 2 * kTickPeriod + 300 * us;
    }
    // The tick that hands over a message whose last byte starts at `last_start`.
    Time handover_of(Time last_start) const {
        return tick_at_or_before(last_start + rx_done) + 50 * kTickPeriod;
    }
};
TEST_P(HandOverRecheckRace, BurstsFirstByteBetweenTheLookAndTheMask) {
    const std::vector<std::uint8_t> probe{0x7E};
    // Where, after its tick, the hand-over pass masks the interrupt: one clock at a time.
    Time masked_after = 0;
    {
        const Time start = next_start();
        s->send_at(probe, start);
        const Time h = handover_of(start);
        s->run_until(h);
        sim::Nvic& nvic = s->board().nvic;
        for (Time t = h; t < h + 200 * us; t += kCycle) {
            s->run_until(t);
            if (!nvic.enabled_irq(kUsart2Irq)) {
                masked_after = t - h;
                break;
            }
        }
        ASSERT_GT(masked_after, 0u) << "the hand-over never masked USART2's interrupt";
        drain(1, 200 * ms);
    }

    // From 120 clocks before the mask to 40 after it (natively the mask is seen a few
    // accesses late).
    const std::int64_t from = -120, to = 40;
    std::size_t apart = 0, joined = 0;
    std::size_t rounds = 0;
    for (std::int64_t k = from; k <= to; ++k, ++rounds) {
        SCOPED_TRACE(k);
        const std::size_t before = s->peer().received().size();
        const auto finished = counting(3, static_cast<unsigned>(7 * rounds + 1));
        const auto burst = counting(4, static_cast<unsigned>(7 * rounds + 4));
        const Time start = next_start();
        s->send_at(finished, start);
        const Time h = handover_of(start + (finished.size() - 1) * kPeerFrame);
        const Time first_rxne = static_cast<Time>(static_cast<std::int64_t>(h + masked_after) +
                                                  k * static_cast<std::int64_t>(kCycle));
        s->send_at(burst, first_rxne - rx_done);
        drain(before + finished.size() + burst.size(), 300 * ms);

        std::string got;
        for (std::size_t i = before; i < s->peer().received().size(); ++i) {
            got.push_back(static_cast<char>(s->peer().received()[i].data));
        }
        const std::string a(finished.begin(), finished.end()), b(burst.begin(), burst.end());
        ASSERT_EQ(got, a + b);
        // Where the replies split: the peer's bytes back to back belong to one reply.
        std::vector<std::size_t> cuts;
        for (std::size_t i = before + 1; i < s->peer().received().size(); ++i) {
            const Time gap = s->peer().received()[i].start - s->peer().received()[i - 1].start;
            if (!back_to_back(gap)) cuts.push_back(i - before);
        }
        if (cuts.empty()) {
            ++joined;
        } else {
            ASSERT_EQ(cuts, std::vector<std::size_t>{a.size()})
                << "a reply ends inside a message: the burst's first byte went to the finished "
                   "message";
            ++apart;
        }
    }
    // The sweep spans the hand-over: bursts before it join the message, after it stand apart.
    EXPECT_GT(joined, 0u);
    EXPECT_GT(apart, 0u);
    report(rounds);
}

INSTANTIATE_TEST_SUITE_P(BothCpus, HandOverRecheckRace,
                         ::testing::Values(Cpu::emulated, Cpu::native), cpu_name);
INSTANTIATE_TEST_SUITE_P(BothCpus, CountdownRace, ::testing::Values(Cpu::emulated, Cpu::native),
                         cpu_name);
INSTANTIATE_TEST_SUITE_P(BothCpus, HandOverRace, ::testing::Values(Cpu::emulated, Cpu::native),
                         cpu_name);

}  // namespace
