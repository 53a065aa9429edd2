#include "scheduler.hpp"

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
    queue_.emplace(Key{t, id}, std::move(action));
    index_.emplace(id, t);
    return id;
}

void Scheduler::cancel(Id id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
}

std::optional<Time> Scheduler::next_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

bool Scheduler::fire_next(Time limit) {
    if (queue_.empty()) return false;
    auto it = queue_.begin();
    if (it->first.first > limit) return false;
    now_ = it->first.first;
    Action action = std::move(it->second);
    index_.erase(it->first.second);
    queue_.erase(it);
    action();
    return true;
}

void Scheduler::advance_to(Time t) {
    while (fire_next(t)) {
    }
    if (t > now_) now_ = t;
}

}  // namespace sim
