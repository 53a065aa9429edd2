#include "scheduler.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {

std::string format_time(Time t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%06llu s", static_cast<unsigned long long>(t / sec),
                  static_cast<unsigned long long>((t % sec) / us));
    return buf;
}

Scheduler::Id Scheduler::at(Time t, Action action) {
    if (t < now_) t = now_;
    const Id id = next_id_++;
    // In front of every event due at or before `t`: its id is the largest, so among equal
    // times it fires last.
    auto pos =
        std::find_if(queue_.rbegin(), queue_.rend(), [t](const Event& e) { return e.time > t; });
    queue_.insert(pos.base(), Event{t, id, std::move(action)});
    return id;
}

void Scheduler::cancel(Id id) {
    if (id == 0) return;
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [id](const Event& e) { return e.id == id; });
    if (it != queue_.end()) queue_.erase(it);
}

bool Scheduler::pending(Id id) const {
    return id != 0 &&
           std::any_of(queue_.begin(), queue_.end(), [id](const Event& e) { return e.id == id; });
}

void Scheduler::fire_last() {
    Event& e = queue_.back();
    now_ = e.time;
    Action action = std::move(e.action);
    queue_.pop_back();
    action();
}

}  // namespace sim
