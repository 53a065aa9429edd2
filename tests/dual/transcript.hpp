// What happened on the board's pins during a run, with board times: every byte on the
// serial line in both directions and every edge of the LED. Two runs of one scenario are
// compared stream by stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dual_target.hpp"
#include "serial_peer.hpp"

namespace dual {

struct Entry {
    Time time;            // a byte's start edge, an LED edge
    std::uint16_t value;  // the byte, or the LED level
    bool ok = true;       // the byte was sampled without a line error
};

struct Transcript {
    std::vector<Entry> to_board;    // the peer's bytes as they cross PA3
    std::vector<Entry> from_board;  // the firmware's bytes as the peer samples them on PA2
    std::vector<Entry> led;         // PA5
    Time tick_phase = 0;            // where in its 1 ms period the firmware's tick falls

    std::string text_from_board() const {
        std::string s;
        for (const Entry& e : from_board) s.push_back(static_cast<char>(e.value));
        return s;
    }
    // The firmware's bytes cut into replies wherever two bytes were not back to back.
    std::vector<std::string> replies() const;
};

// The firmware's tick (SysTick at 1 kHz).
inline constexpr Time kTickPeriod = 1 * sim::ms;
// The line's frame time at the peer's 115200 (8N1).
inline constexpr Time kPeerFrame = 10 * sim::sec / 115200;
// Two frames back to back: the second starts one frame after the first. The USART's frame
// (BRR 391 at 45 MHz) is 0.1 % longer than the peer's; 1 % covers it and leaves no room for
// a byte sent late.
inline constexpr bool back_to_back(Time gap) {
    return gap <= kPeerFrame * 101 / 100;
}

// A booted firmware with the scripted peer on its line and recorders on its pins.
class Session {
  public:
    explicit Session(Cpu cpu);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Cpu cpu() const { return cpu_; }
    Target& target() { return *target_; }
    sim::Board& board() { return target_->board(); }
    sim::ScriptedPeer& peer() { return *peer_; }
    // Everything recorded so far; the peer's bytes come from the receivers' records.
    Transcript transcript() const;

    // Waits until USART2 listens (the firmware has started its port).
    bool wait_listening(Time limit = 2 * sim::sec);
    // Queues `bytes` so that the first start bit falls exactly at board time `t`, which may
    // not lie in the past nor before what the peer has already queued ends.
    void send_at(const std::vector<std::uint8_t>& bytes, Time t);
    void send_at(const std::string& text, Time t);
    // One frame with `fault` in it, its start bit at `t`.
    void send_faulty_at(std::uint8_t byte, sim::LineFault fault, Time t);
    void run_until(Time t) { target_->run_until(t); }
    // Board time of the next SysTick interrupt, from the counter's current value.
    Time next_tick();

  private:
    Cpu cpu_;
    std::unique_ptr<Target> target_;
    std::unique_ptr<sim::ScriptedPeer> peer_;
    std::unique_ptr<sim::LineReceiver> tap_;
    // Shared with the board's signal sink, which outlives the session's other members.
    std::shared_ptr<std::vector<Entry>> to_board_ = std::make_shared<std::vector<Entry>>();
    std::shared_ptr<std::vector<Entry>> led_ = std::make_shared<std::vector<Entry>>();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Compares two runs of the same scenario: the same bytes in each stream; the peer's bytes at
// the same times; the spacing of back-to-back bytes identical. The firmware times its deeds
// by its tick, whose phase differs between the runs by `shift` (the two transcripts'
// tick_phase): a reply's first byte or an LED edge must come `shift`, or `shift` -+ one
// period (the deed fell on the next or the previous tick), later in the emulated run, give
// or take the difference in the CPUs' time to act: `reply_reaction` for the firmware's
// bytes, `led_reaction` for the LED. On a difference, a readable side-by-side listing.
::testing::AssertionResult same_run(const Transcript& native, const Transcript& emulated,
                                    Time reply_reaction, Time led_reaction);

// "1.552345678 s": board times to the nanosecond.
std::string time_text(Time t);
std::string listing(const Transcript& t);

}  // namespace dual
