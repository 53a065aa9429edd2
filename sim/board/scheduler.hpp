// One ordered queue of board events. Events at the same time fire in the order they
// were scheduled.
//
// The queue is a vector kept sorted latest first, so the next event is its last element:
// a board has a handful of events pending at a time, scheduling one allocates nothing once
// the vector has grown, and the check the CPUs make at every step ("is anything due?") is
// one comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "time.hpp"

namespace sim {

class Scheduler {
  public:
    using Id = std::uint64_t;
    using Action = std::function<void()>;

    Scheduler() { queue_.reserve(64); }

    Time now() const { return now_; }

    // Schedules `action` at `t` (at once, if `t` is in the past). Never returns 0.
    Id at(Time t, Action action);
    Id after(Time delay, Action action) { return at(now_ + delay, std::move(action)); }
    // Cancels a pending event; 0 and ids that already fired are ignored.
    void cancel(Id id);
    bool pending(Id id) const;
    std::size_t pending_events() const { return queue_.size(); }

    std::optional<Time> next_time() const {
        if (queue_.empty()) return std::nullopt;
        return queue_.back().time;
    }

    // Moves time to `t` if nothing is due by then; otherwise leaves it and returns false.
    bool pass_to(Time t) {
        if (!queue_.empty() && queue_.back().time <= t) return false;
        if (t > now_) now_ = t;
        return true;
    }

    // Fires the earliest event if it is due at or before `limit`, moving time to it.
    bool fire_next(Time limit) {
        if (queue_.empty() || queue_.back().time > limit) return false;
        fire_last();
        return true;
    }
    // Fires everything due up to `t`, then sets the time to `t`.
    void advance_to(Time t) {
        while (fire_next(t)) {
        }
        if (t > now_) now_ = t;
    }

  private:
    struct Event {
        Time time;
        Id id;
        Action action;
    };
    void fire_last();

    Time now_ = 0;
    Id next_id_ = 1;
    std::vector<Event> queue_;  // latest first; equal times by id, the newest first
};

}  // namespace sim
