// A line error takes the port down from the USART2 interrupt (the error callback
// de-initialises it), while the main loop starts a transmission or brings the port up
// again. The error's frame is placed against the firmware's own tick, one core clock
// further in each round, so that on the emulated CPU the error interrupt lands at each
// instruction boundary in turn of the code it races with (per-instruction interrupts in
// the functions that hold it; with link-time optimisation most of it is inlined into main).
// Whatever the interleaving: no port is left half up, nothing is answered twice, the
// broken request gets no answer, and the next request is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "H_F4_UART2.h"
#include "image_functions.hpp"
#include "transcript.hpp"

using namespace dual;
using sim::ms;
using sim::sec;
using sim::us;

namespace {

// USART2 and GPIO registers as the board's models hold them, for the port's state.
constexpr std::uint32_t kBrr = 0x08, kCr1 = 0x0C, kCr3 = 0x14;
constexpr std::uint32_t kCr1Ue = 1u << 13, kCr1Te = 1u << 3, kCr1Re = 1u << 2, kCr1Rxneie = 1u << 5;
constexpr std::uint32_t kCr3Eie = 1u << 0;
constexpr std::uint32_t kBrr115200 = 0x187;
constexpr int kUsart2Irq = 38;
constexpr int kUsart2 = 16 + kUsart2Irq;
// One core clock at 180 MHz.
const Time kCycle = sim::cycles_to_time(1, 180'000'000);

// The code that races with the error callback, where it is a function of its own in the
// image; what the optimiser inlined is in main.
const char* const kRacing[] = {
    "main",
    "Commu_UART2",
    "Send_UART2",
    "Init_Commu_UART2",
    "Initialize_UARTx",
    "HAL_UART_Init",
    "HAL_UART_Transmit_IT",
    "HAL_UART_Receive_IT",
    "HAL_UART_MspInit",
    "HAL_GPIO_Init",
    "HAL_NVIC_SetPriority",
    "HAL_NVIC_EnableIRQ",
    "Receive_UART2",
};

constexpr std::uint8_t kBroken = 0xE5;  // the data of the frames sent with a fault
// Ten bit times low: its start edge is its only falling edge. A receiver switched on after
// that edge finds no start in it; a frame with other falling edges would be read from one
// of them, as another byte, valid as often as not (the stop bit then falls in the idle
// line), and answered as a request the host never sent.
constexpr std::uint8_t kBreak = 0x00;

struct IrqEntry {
    Time time;
    std::uint32_t return_addr;
};

class ErrorRace : public ::testing::TestWithParam<Cpu> {
  protected:
    void SetUp() override {
        s = std::make_unique<Session>(GetParam());
        if (GetParam() == Cpu::emulated) {
            sim::EmuCpu& cpu = static_cast<EmulatedTarget&>(s->target()).emu();
            for (const char* f : kRacing) {
                try {
                    (void)cpu.symbol(f);
                } catch (const std::runtime_error&) {
                    continue;  // inlined
                }
                cpu.interrupt_between_instructions_in({f});
            }
            cpu.on_exception_entry([this](int e, std::uint32_t ra) {
                if (e == kUsart2) entries.push_back({s->board().now(), ra});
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
        EXPECT_TRUE(s->board().warnings().empty()) << s->board().warnings_text();
    }

    Time tick_at_or_before(Time t) const {
        if (t >= tick0) return tick0 + (t - tick0) / kTickPeriod * kTickPeriod;
        return tick0 - (tick0 - t + kTickPeriod - 1) / kTickPeriod * kTickPeriod;
    }
    // A start a little after a tick, so that every round meets the main loop alike.
    Time next_start() const {
        return tick_at_or_before(s->board().now()) + 2 * kTickPeriod + 300 * us;
    }
    // Sends a one-byte request; returns the tick that hands it over to the main loop.
    Time request_at(std::uint8_t value, Time start) {
        s->send_at(std::vector<std::uint8_t>{value}, start);
        return tick_at_or_before(start + rx_done) + 50 * kTickPeriod;
    }
    // A frame with a framing error whose stop bit is sampled at `fe`.
    void error_at(Time fe) { s->send_faulty_at(kBroken, sim::LineFault::framing, fe - rx_done); }

    // Up: the flag says so, the USART is enabled, receives and transmits with reception
    // armed and errors reported, at 115200, its interrupt enabled, both pins on USART2.
    ::testing::AssertionResult port_up() {
        sim::Board& b = s->board();
        const std::uint32_t cr1 = b.usart2.read(kCr1), cr3 = b.usart2.read(kCr3),
                            brr = b.usart2.read(kBrr);
        const std::int16_t flag = s->target().get(FW_VAR(GLB_int16_vUART2_InitDone));
        const std::uint32_t want = kCr1Ue | kCr1Te | kCr1Re | kCr1Rxneie;
        if (flag == 1 && (cr1 & want) == want && (cr3 & kCr3Eie) && brr == kBrr115200 &&
            b.nvic.enabled_irq(kUsart2Irq) && b.gpio[0]->af_routed(2, 7) &&
            b.gpio[0]->af_routed(3, 7)) {
            return ::testing::AssertionSuccess();
        }
        char text[200];
        std::snprintf(text, sizeof text,
                      "port not up at %s: flag %d, CR1 %04X, CR3 %04X, BRR %04X, SR %04X, "
                      "IRQ %s, PA2 %s, PA3 %s",
                      time_text(b.now()).c_str(), flag, cr1, cr3, brr, b.usart2.peek_sr(),
                      b.nvic.enabled_irq(kUsart2Irq) ? "on" : "off",
                      b.gpio[0]->af_routed(2, 7) ? "AF7" : "not AF7",
                      b.gpio[0]->af_routed(3, 7) ? "AF7" : "not AF7");
        return ::testing::AssertionFailure() << text;
    }
    // Whether the USART put a frame on PA2 from `t` on.
    bool sent_since(Time t) { return s->board().usart2.tx_wire().busy_until() > t; }
    // The bytes the peer received from `from` on.
    std::vector<sim::LineByte> received_since(Time from) const {
        std::vector<sim::LineByte> v;
        for (const sim::LineByte& b : s->peer().received()) {
            if (b.start >= from) v.push_back(b);
        }
        return v;
    }
    // Where a reply starts after the tick that hands its request over, from one clean
    // request; the board then rests 10 ms.
    void measure_reply_start(Time& reply_at) {
        const Time h0 = request_at(0x11, next_start());
        s->run_until(h0 + 5 * ms);
        const auto first = received_since(h0);
        ASSERT_EQ(first.size(), 1u);
        reply_at = first[0].start - h0;
        s->run_until(s->board().now() + 10 * ms);
    }
    // Where the first USART2 entry at or after `t` interrupted the code, if one came
    // within `within`.
    std::optional<std::uint32_t> entry_after(Time t, Time within) const {
        for (const IrqEntry& e : entries) {
            if (e.time >= t && e.time <= t + within) return e.return_addr;
        }
        return std::nullopt;
    }
    // Every byte the board sent from `from` on began one of the replies started at
    // `starts`, at most one byte each: no reply doubled, no broken frame echoed later.
    void expect_only_replies_at(Time from, const std::vector<Time>& starts) const {
        std::set<Time> used;
        for (const sim::LineByte& b : received_since(from)) {
            auto it = std::lower_bound(starts.begin(), starts.end(), b.start - 1 * us);
            const bool matches = it != starts.end() && *it <= b.start + 1 * us;
            EXPECT_TRUE(matches) << "a byte at " << time_text(b.start) << " is no reply's start";
            if (matches) {
                EXPECT_TRUE(used.insert(*it).second) << "twice at " << time_text(*it);
            }
        }
    }
    // A last request after the sweep: answered once, whole.
    void expect_clean_exchange(std::uint8_t value) {
        const Time from = s->board().now();
        request_at(value, next_start());
        s->run_until(s->board().now() + 200 * ms);
        const auto got = received_since(from);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, value);
        EXPECT_TRUE(got[0].ok());
        EXPECT_TRUE(port_up());
    }
    std::string landing_text(const std::set<std::uint32_t>& landed, std::size_t chained) const {
        if (GetParam() == Cpu::native) return "natively interrupts come at hardware accesses";
        return "the error interrupt entered at " + std::to_string(landed.size()) +
               " distinct instruction boundaries" + by_function(landed) +
               (chained ? ", and " + std::to_string(chained) + " times by tail-chaining" : "");
    }

    std::unique_ptr<Session> s;
    std::vector<IrqEntry> entries;
    Time tick0 = 0;
    Time rx_done = 0;
};

// The reply to a request is about to go out when the next frame arrives broken. The
// error's interrupt is swept across the main loop's passes that start the transmission:
// before them the start is refused (the port is down) and nothing goes out; after them
// the reply's frame is cut where the port went down. Either way the send ends, the port
// comes back whole, and the broken frame is never echoed.
TEST_P(ErrorRace, LineErrorAgainstTheTransmitStart) {
    // Where the reply starts, from the tick that hands its request over.
    Time reply_at = 0;
    ASSERT_NO_FATAL_FAILURE(measure_reply_start(reply_at));

    // From the tick through the passes that take the request, prepare and start the send,
    // and the transmit interrupt that loads the first byte, to 1 us after the reply's start
    // edge, one core clock at a time.
    const std::int64_t from = -static_cast<std::int64_t>(reply_at / kCycle) - 20;
    const std::int64_t to = static_cast<std::int64_t>(1 * us / kCycle);
    std::size_t refused = 0, cut = 0, rounds = 0;
    std::set<std::uint32_t> landed;
    std::size_t untracked = 0;
    const Time sweep_start = s->board().now();
    std::vector<Time> reply_starts;
    for (std::int64_t k = from; k <= to; ++k, ++rounds) {
        SCOPED_TRACE(k);
        const auto value = static_cast<std::uint8_t>(0x20 + rounds % 0xC0);
        const Time h = request_at(value, next_start());
        const Time fe = static_cast<Time>(static_cast<std::int64_t>(h + reply_at) +
                                          k * static_cast<std::int64_t>(kCycle));
        error_at(fe);
        reply_starts.push_back(h + reply_at);
        // The send ends with its time-out (4 ms for the byte) if it had started; the next
        // pass brings the port up.
        s->run_until(h + reply_at + 8 * ms);
        const auto got = received_since(h);
        ASSERT_LE(got.size(), 1u) << "answered twice, or the broken frame was echoed";
        // A frame cut in its start bit is no byte to the peer: look at PA2 itself.
        (sent_since(h) ? cut : refused)++;
        ASSERT_TRUE(port_up());
        if (GetParam() == Cpu::emulated) {
            if (const auto a = entry_after(fe, 2 * us)) {
                landed.insert(*a);
            } else {
                ++untracked;  // tail-chained onto the transmit interrupt's handler
            }
        }
    }
    // Long enough for any echo of a broken frame to have come.
    s->run_until(s->board().now() + 100 * ms);
    expect_only_replies_at(sweep_start, reply_starts);
    expect_clean_exchange(0x12);
    // The sweep spans the transmit start: refused before it, cut after it.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(cut, 0u);
    RecordProperty("placements", static_cast<int>(rounds));
    RecordProperty("distinct_boundaries", static_cast<int>(landed.size()));
    std::printf(
        "[ interleavings ] %s: %zu placements one core clock apart; %zu transmissions "
        "never started, %zu cut; %s\n",
        name(GetParam()), rounds, refused, cut, landing_text(landed, untracked).c_str());
}

// A line error during a reply makes the send end with its time-out; on the pass after
// that tick the job brings the port up again. A second broken frame is swept across that
// initialisation, its start edge one core clock further each round: while the receiver
// is off the frame passes unseen; once it listens, the frame (or what the receiver makes
// of its tail) arrives a frame time later with its error and takes the new port down
// again. The initialisation itself never meets the error callback, and whatever happens
// the port ends up whole and the next request is answered.
TEST_P(ErrorRace, LineErrorAgainstTheReinitialisation) {
    // The first round measures: where the reply starts, at which tick the port comes up
    // again after the error, and how long its initialisation takes.
    Time reply_at = 0;
    ASSERT_NO_FATAL_FAILURE(measure_reply_start(reply_at));

    const Time h1 = request_at(0x12, next_start());
    error_at(h1 + reply_at + 40 * us);  // the reply's frame is on the line
    sim::Board& b = s->board();
    const auto cr1 = [&] { return b.usart2.read(kCr1); };
    s->run_until(h1 + reply_at + 50 * us);
    ASSERT_EQ(cr1(), 0u) << "the error took the port down";
    ASSERT_TRUE(s->target().run_until_true([&] { return cr1() != 0; }, 20 * ms, 10 * us));
    const Time up = tick_at_or_before(b.now());
    const Time reinit_after = up - h1;
    // The initialisation, to a few core clocks, from that tick: from the tick on, look
    // every 4 clocks until reception is armed.
    s->run_until(s->board().now() + 10 * ms);
    const Time h2 = request_at(0x13, next_start());
    error_at(h2 + reply_at + 40 * us);
    const Time r2 = h2 + reinit_after;
    s->run_until(r2);
    Time listening = 0, armed = 0;
    for (Time t = r2; t < r2 + 50 * us && armed == 0; t += 4 * kCycle) {
        s->run_until(t);
        if (listening == 0 && b.usart2.listening()) listening = t - r2;
        if (cr1() & kCr1Rxneie) armed = t - r2;
    }
    ASSERT_GT(armed, 0u) << "the port did not come up after the tick";
    s->run_until(s->board().now() + 10 * ms);
    ASSERT_TRUE(port_up());

    // The second frame's start edge from 1 us before the tick to 1 us past the instant the
    // receiver starts listening.
    const std::int64_t from = -static_cast<std::int64_t>(1 * us / kCycle);
    // The native CPU's time per step differs a little between a run looked at every few
    // clocks and one that is not: the sweep runs on for 1 us past the first frame seen.
    const std::int64_t to = static_cast<std::int64_t>((armed + 20 * us) / kCycle);
    const auto past_first_seen = static_cast<std::int64_t>(1 * us / kCycle);
    std::optional<std::int64_t> first_seen;
    const Time sweep_start = s->board().now();
    std::vector<Time> reply_starts;
    std::size_t unseen = 0, seen = 0, rounds = 0, answered_next = 0;
    std::set<std::uint32_t> landed;
    for (std::int64_t k = from; k <= to && !(first_seen && k > *first_seen + past_first_seen);
         ++k, ++rounds) {
        SCOPED_TRACE(k);
        const auto value = static_cast<std::uint8_t>(0x20 + rounds % 0xC0);
        const Time h = request_at(value, next_start());
        // The round before left the port up: this request's reply starts.
        const Time reply_start = h + reply_at;
        reply_starts.push_back(reply_start);
        error_at(reply_start + 40 * us);
        const Time r = h + reinit_after;
        const Time edge =
            static_cast<Time>(static_cast<std::int64_t>(r) + k * static_cast<std::int64_t>(kCycle));
        s->send_faulty_at(kBreak, sim::LineFault::framing, edge);
        s->run_until(r - 10 * us);
        const std::uint64_t before = b.nvic.taken(kUsart2);
        s->run_until(edge + rx_done + 1 * ms);
        const auto got = received_since(h);
        ASSERT_LE(got.size(), 1u) << "answered twice, or a broken frame was echoed";
        answered_next += !got.empty();
        if (b.nvic.taken(kUsart2) == before) {
            ++unseen;
        } else {
            ++seen;
            if (!first_seen) first_seen = k;
        }
        if (GetParam() == Cpu::emulated) {
            if (const auto a = entry_after(edge, rx_done + 100 * us)) landed.insert(*a);
        }
        ASSERT_TRUE(port_up());
    }
    s->run_until(s->board().now() + 100 * ms);
    expect_only_replies_at(sweep_start, reply_starts);
    expect_clean_exchange(0x14);
    // Each round's request was taken and its reply started on the port the round before
    // brought up.
    EXPECT_EQ(answered_next, rounds);
    EXPECT_GT(unseen, 0u);
    ASSERT_TRUE(first_seen.has_value());
    ASSERT_GT(*first_seen, 0);
    const auto first_edge = static_cast<Time>(*first_seen) * kCycle;  // the tick is k = 0
    RecordProperty("placements", static_cast<int>(rounds));
    RecordProperty("distinct_boundaries", static_cast<int>(landed.size()));
    std::printf(
        "[ interleavings ] %s: the initialisation arms reception %s after the tick, "
        "the receiver listens from %s (looked at every 4 core clocks); %zu placements "
        "of the frame's start edge one core clock apart, the first seen %s after the "
        "tick; %zu frames unseen, %zu seen; %s\n",
        name(GetParam()), time_text(armed).c_str(), time_text(listening).c_str(), rounds,
        time_text(first_edge).c_str(), unseen, seen, landing_text(landed, 0).c_str());
}

INSTANTIATE_TEST_SUITE_P(BothCpus, ErrorRace, kBothCpus, cpu_name);

}  // namespace
