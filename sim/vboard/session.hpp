// vboard's main loop: hands board time to the core in slices, paced against the wall
// clock (or not at all), and moves the host's bytes onto the line at their arrival.
//
// At a paced speed the board never runs ahead of the wall clock: each slice ends at the
// board time that the wall clock shows when it starts, and between slices the loop waits
// for the board's next event (a reply byte's stop bit among them) or the host's next byte,
// whichever comes first. So a reply byte reaches the pty no earlier than its stop bit and
// no later than a wake-up plus a slice after it. While the line is in use it waits by
// looking (SpinGate), at most kTick at a time; otherwise asleep, at most kIdleTick, so that
// a board nobody talks to costs its host little more than the firmware's own tick.
//
// Hooks run before every slice, so that a debugger server can look at its socket, and
// can hold the core: while held the core gets no board time, so board time stands still
// and the host's bytes wait; on release the wall-clock reference is re-based, so the
// board neither counts the pause nor races to catch up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "board.hpp"
#include "board_cpu.hpp"
#include "pacer.hpp"
#include "pty_bridge.hpp"

namespace vboard {

class Session {
  public:
    // Longest wait between two slices at a paced speed while the line is in use, in wall
    // time. Shorter than a frame at 115200 baud: a firmware that computes across the end of
    // a slice and then writes a byte has that byte's stop bit queued before the loop looks
    // again, so the byte goes out at its stop bit, not a wait later.
    static constexpr std::chrono::microseconds kTick{50};
    // The same while the line is not in use: hooks, the LED and a firmware that computes
    // without an event due are looked at no less often than this.
    static constexpr std::chrono::milliseconds kIdleTick{5};
    // Longest slice at a paced speed, in wall time, so that a board that fell behind
    // still looks at the host often.
    static constexpr std::chrono::milliseconds kPacedSlice{2};
    // Unpaced: longer, since each slice costs a hand-over between two threads.
    static constexpr sim::Time kMaxSlice = 50 * sim::ms;

    Session(sim::Board& board, BoardCpu& cpu, PtyBridge& pty, double speed);

    void add_slice_hook(std::function<void(Session&)> hook) { hooks_.push_back(std::move(hook)); }
    // Called after every slice that ran (announcements, the LED's clock).
    void after_slice(std::function<void()> fn) { after_ = std::move(fn); }
    // Called at a paced speed whenever board time is tied to the wall clock anew (at the
    // start, after a hold), with the board time and the wall-clock time that stand for
    // each other from then on: what lets a host place the board's trace on its own clock.
    using Rebased = std::function<void(sim::Time, WallClock::time_point)>;
    void on_rebase(Rebased fn) { rebased_ = std::move(fn); }

    void hold() { held_ = true; }
    void release();
    bool held() const { return held_; }
    // A pause asked for by a person (the page, a script), kept apart from a debugger's hold:
    // board time stands still and the host's bytes wait until it ends.
    void pause(bool on);
    bool paused() const { return paused_; }
    // A new pace from now on (0: unpaced).
    void set_speed(double speed);

    // At a paced speed: `report(board time, lag in wall ms, true)` when board time falls
    // more than `threshold` of wall time behind, `report(..., largest lag, false)` once it
    // has caught up again.
    using LagReport = std::function<void(sim::Time, double, bool)>;
    void report_lag(std::chrono::microseconds threshold, LagReport report);

    // Runs until `stop` is set or board time `end` (0: no end).
    void run(const std::atomic<bool>& stop, sim::Time end);

    sim::Board& board() { return board_; }
    BoardCpu& cpu() { return cpu_; }
    const Pacer& pacer() const { return pacer_; }
    // Largest distance seen between board time and where the wall clock says it should be,
    // before a slice (in board time), and how many slices ran.
    sim::Time largest_lag() const { return largest_lag_; }
    std::uint64_t slices() const { return slices_; }
    // Paced slices that started more than 1 ms of wall time behind.
    std::uint64_t late_slices() const { return late_slices_; }

  private:
    void watch_lag(sim::Time lag);
    double wall_ms(sim::Time board_lag) const;
    void rebase();

    sim::Board& board_;
    BoardCpu& cpu_;
    PtyBridge& pty_;
    Pacer pacer_;
    std::vector<std::function<void(Session&)>> hooks_;
    std::function<void()> after_;
    Rebased rebased_;
    bool held_ = false;
    bool paused_ = false;
    sim::Time largest_lag_ = 0;
    std::uint64_t slices_ = 0;
    std::uint64_t late_slices_ = 0;
    LagReport lag_report_;
    sim::Time lag_threshold_ = 0;
    std::chrono::microseconds lag_wall_{0};
    bool behind_ = false;
    sim::Time episode_lag_ = 0;
};

}  // namespace vboard
