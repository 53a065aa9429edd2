// One ordered queue of board events. Events at the same time fire in the order they
// were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "time.hpp"

namespace sim {

class Scheduler {
public:
    using Id = std::uint64_t;
    using Action = std::function<void()>;

    Time now() const { return now_; }

    // Schedules `action` at `t` (at once, if `t` is in the past). Never returns 0.
    Id at(Time t, Action action);
    Id after(Time delay, Action action) { return at(now_ + delay, std::move(action)); }
    // Cancels a pending event; 0 and ids that already fired are ignored.
    void cancel(Id id);
    bool pending(Id id) const { return index_.count(id) != 0; }

    std::optional<Time> next_time() const;

    // Fires the earliest event if it is due at or before `limit`, moving time to it.
    bool fire_next(Time limit);
    // Fires everything due up to `t`, then sets the time to `t`.
    void advance_to(Time t);

private:
    using Key = std::pair<Time, Id>;
    Time now_ = 0;
    Id next_id_ = 1;
    std::map<Key, Action> queue_;
    std::unordered_map<Id, Time> index_;
};

}  // namespace sim
