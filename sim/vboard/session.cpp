#include "session.hpp"

#include <algorithm>

namespace vboard {

namespace {

// Board time that passes in `wall` at `factor`.
sim::Time board_span(std::chrono::nanoseconds wall, double factor) {
    return std::max<sim::Time>(
        static_cast<sim::Time>(static_cast<double>(wall.count()) * factor * sim::ns), 1);
}

}  // namespace

Session::Session(sim::Board& board, BoardCpu& cpu, PtyBridge& pty, double speed)
    : board_(board), cpu_(cpu), pty_(pty), pacer_(speed) {
    pty_.measure_replies(&pacer_);
}

void Session::release() {
    if (!held_) return;
    held_ = false;
    rebase();
}

void Session::rebase() {
    const auto wall = WallClock::now();
    pacer_.rebase(board_.now(), wall);
    if (rebased_ && pacer_.paced()) rebased_(board_.now(), wall);
}

void Session::pause(bool on) {
    if (on == paused_) return;
    paused_ = on;
    if (!on) rebase();
}

void Session::set_speed(double speed) {
    pacer_ = Pacer(speed);
    rebase();
    behind_ = false;
    if (pacer_.paced()) lag_threshold_ = board_span(lag_wall_, pacer_.factor());
}

void Session::report_lag(std::chrono::microseconds threshold, LagReport report) {
    lag_wall_ = threshold;
    lag_threshold_ = board_span(threshold, pacer_.factor());
    lag_report_ = std::move(report);
}

void Session::watch_lag(sim::Time lag) {
    if (!lag_report_) return;
    if (!behind_) {
        if (lag <= lag_threshold_) return;
        behind_ = true;
        episode_lag_ = lag;
        lag_report_(board_.now(), wall_ms(lag), true);
        return;
    }
    episode_lag_ = std::max(episode_lag_, lag);
    if (lag < lag_threshold_ / 2) {
        behind_ = false;
        lag_report_(board_.now(), wall_ms(episode_lag_), false);
    }
}

double Session::wall_ms(sim::Time board_lag) const {
    return static_cast<double>(board_lag) / static_cast<double>(sim::ms) / pacer_.factor();
}

void Session::run(const std::atomic<bool>& stop, sim::Time end) {
    const auto at_now = [this](WallClock::time_point) { return board_.now(); };
    const auto on_time = [this](WallClock::time_point t) { return pacer_.board_at(t); };
    double factor = -1;
    sim::Time tick = 0, idle_tick = 0, paced_slice = 0, late = 0;
    sim::Time idle_until = 0;  // board time up to which the loop last found nothing due
    rebase();
    while (!stop && (end == 0 || board_.now() < end)) {
        for (auto& hook : hooks_) hook(*this);
        if (factor != pacer_.factor()) {  // set_speed() from a hook
            factor = pacer_.factor();
            tick = board_span(kTick, factor);
            idle_tick = board_span(kIdleTick, factor);
            paced_slice = board_span(kPacedSlice, factor);
            late = board_span(std::chrono::milliseconds(1), factor);
        }
        if (held_ || paused_) {
            // Board time stands still; whoever holds the core waits on its own events in
            // its hook, so look again soon.
            pty_.wait_for_input(WallClock::now() + std::chrono::milliseconds(1));
            continue;
        }
        sim::Time target;
        if (pacer_.paced()) {
            const sim::Time wall = pacer_.board_at(pty_.deliver(on_time));
            // Behind the wall clock only past what the loop chose to wait for: a board that
            // slept with nothing due until `idle_until` is not late for it.
            const sim::Time on_time_at = std::max(board_.now(), std::min(idle_until, wall));
            const sim::Time behind = wall > on_time_at ? wall - on_time_at : 0;
            watch_lag(behind);
            // The next event is what the host may see (a reply byte's stop bit): the board
            // runs up to it as soon as the wall clock has passed it, not a tick later.
            const auto next = board_.scheduler.next_time();
            if (wall < board_.now() + tick && !(next && *next <= wall && wall > board_.now())) {
                const bool watch = pty_.spin_gate().allowed(WallClock::now());
                sim::Time wake = board_.now() + (watch ? tick : idle_tick);
                if (next && *next < wake) wake = *next;
                idle_until = wake;
                pty_.wait_for_input(pacer_.wall_at(wake), watch);
                continue;
            }
            largest_lag_ = std::max(largest_lag_, behind);
            if (behind > late) ++late_slices_;
            target = std::min(wall, board_.now() + paced_slice);
        } else {
            pty_.deliver(at_now);
            target = board_.now() + kMaxSlice;
        }
        if (end != 0) target = std::min(target, end);
        cpu_.run_until(target);
        ++slices_;
        if (after_) after_();
    }
}

}  // namespace vboard
