// When vboard may busy-wait instead of sleeping. A thread asleep in poll() or on a timer is
// woken by the kernel, and a machine whose CPUs halt when idle (a virtual machine most of
// all) wakes it up to milliseconds late; a thread that keeps looking sees a byte or a
// deadline within microseconds. Spinning costs a CPU, so it is done only while the line is
// in use (for a while after a byte went either way) and is given up for a while as soon as
// the spinner finds itself kept off its CPU, which is what a loaded host does to it: there
// it would only take time from others and gain nothing.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "pacer.hpp"

namespace vboard {

class SpinGate {
  public:
    // How long after the last byte either way a spinner keeps looking.
    static constexpr std::chrono::seconds kWindow{2};
    // A gap this long between two looks means the spinner lost its CPU to another task.
    static constexpr std::chrono::microseconds kMissedLook{200};
    // A task that shares the spinner's CPU takes it back every few milliseconds, while a
    // quiet host does so now and then: this many misses within kMissSpan say the former.
    static constexpr int kMissesToBackOff = 3;
    static constexpr std::chrono::milliseconds kMissSpan{100};
    // How long spinning then stays off: doubling from the first to the last while the
    // host stays busy (misses again within kWindow of the last back-off's end).
    static constexpr std::chrono::milliseconds kFirstBackOff{100};
    static constexpr std::chrono::milliseconds kLastBackOff{1600};

    // A byte went over the line (or a client came) at `t`.
    void activity(WallClock::time_point t = WallClock::now()) {
        last_activity_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }
    bool allowed(WallClock::time_point now) const {
        const auto t = now.time_since_epoch().count();
        return t - last_activity_.load(std::memory_order_relaxed) < ticks(kWindow) &&
               t >= back_off_until_.load(std::memory_order_relaxed);
    }
    // Calls `ready()` until it holds (true) or `until` (false), giving the CPU to anything
    // else runnable between two looks. Returns false early, with spinning turned off for a
    // while, when the gate closes or a look comes too late.
    template <class Ready>
    bool spin_until(WallClock::time_point until, Ready ready) {
        auto last = WallClock::now();
        while (allowed(last)) {
            if (ready()) return true;
            if (last >= until) return false;
            sched_yield();
            const auto now = WallClock::now();
            if (now - last > kMissedLook) {
                missed_look(now);
                return false;
            }
            last = now;
        }
        return false;
    }
    // Times a spinner was kept off its CPU, and times spinning went off for it.
    std::uint64_t missed() const { return missed_; }
    std::uint64_t back_offs() const { return back_offs_; }

  private:
    // Only the spinner calls this.
    void missed_look(WallClock::time_point now) {
        ++missed_;
        if (now - span_start_ > kMissSpan) {
            span_start_ = now;
            span_misses_ = 0;
        }
        if (++span_misses_ < kMissesToBackOff) return;
        span_misses_ = 0;
        ++back_offs_;
        const auto again = WallClock::duration(now.time_since_epoch().count() -
                                               back_off_until_.load(std::memory_order_relaxed));
        back_off_ = again < kWindow ? std::min(back_off_ * 2, kLastBackOff) : kFirstBackOff;
        back_off_until_.store((now + back_off_).time_since_epoch().count(),
                              std::memory_order_relaxed);
    }
    template <class D>
    static WallClock::rep ticks(D d) {
        return std::chrono::duration_cast<WallClock::duration>(d).count();
    }
    // No activity yet: a board nobody has talked to sleeps from the start.
    std::atomic<WallClock::rep> last_activity_{std::numeric_limits<WallClock::rep>::min() / 2};
    std::atomic<WallClock::rep> back_off_until_{0};
    std::uint64_t missed_ = 0;
    std::uint64_t back_offs_ = 0;
    WallClock::time_point span_start_{};
    int span_misses_ = 0;
    std::chrono::milliseconds back_off_{kFirstBackOff / 2};
};

}  // namespace vboard
