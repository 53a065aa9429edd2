#include "client.hpp"

#include <fmt/format.h>

#include "failure.hpp"

namespace rtcctl {

using namespace std::chrono;

namespace {
// Room for the work between choosing an instant and sleeping until it.
constexpr milliseconds kPlanningMargin{10};
}  // namespace

WallTime Client::earliest_action(std::size_t bytes) const {
    const auto wait = port_.next_request_allowed() - steady_clock::now();
    const auto now = system_clock::now();
    const WallTime free = wait > steady_clock::duration::zero()
                              ? now + duration_cast<system_clock::duration>(wait)
                              : now;
    return free + board_acts_after(bytes) + kPlanningMargin;
}

std::pair<Bytes, WallTime> Client::exchange(std::span<const std::uint8_t> request,
                                            const SerialPort::Complete& complete,
                                            std::optional<WallTime> act_at) {
    if (act_at) {
        if (*act_at < earliest_action(request.size()) - kPlanningMargin) {
            throw std::logic_error("request scheduled before the line is free");
        }
        if (!sleep_until(*act_at - board_acts_after(request.size()))) {
            throw Failure(Exit::kInterrupted, "interrupted");
        }
    }
    const WallTime sent_at = port_.send(request);
    // The time-out runs from the moment the board has the whole request.
    const SteadyTime deadline = steady_clock::now() + board_acts_after(request.size()) + timeout_;
    Bytes reply = port_.receive(complete, deadline);
    if (reply.empty()) {
        throw Failure(Exit::kNoReply,
                      fmt::format("no reply from {} within {} ms to \"{}\" (is the board "
                                  "running, and is this its port?)",
                                  port_.path(), timeout_.count(), escape(request)));
    }
    return {std::move(reply), sent_at};
}

Reading Client::read(Read which, std::optional<WallTime> act_at) {
    const Bytes req = request(which == Read::kRtc ? kGetRtc : kGetCounter);
    auto [reply, sent_at] = exchange(req, read_reply_complete, act_at);
    const Reply r = parse_read_reply(which, reply, req);
    if (r.status != Reply::Status::kOk) {
        throw Failure(Exit::kBadReply,
                      fmt::format("unexpected reply to \"{}\": {}", escape(req), r.problem));
    }
    return Reading{r.value, sent_at + board_acts_after(req.size())};
}

void Client::set(const DateTime& t, std::optional<WallTime> act_at) {
    if (auto problem = date_problem(t)) {
        throw Failure(Exit::kDateRange,
                      fmt::format("the board cannot take {}: {}; nothing was sent",
                                  format_date_text(t), *problem));
    }
    const Bytes req = set_request(t);
    auto [reply, sent_at] = exchange(req, set_reply_complete, act_at);
    const Reply r = parse_set_reply(reply, req);
    if (r.status == Reply::Status::kRefused) {
        throw Failure(Exit::kRefused,
                      fmt::format("the board refused \"{}\": {}", escape(req), escape(reply)));
    }
    if (r.status != Reply::Status::kOk) {
        throw Failure(Exit::kBadReply,
                      fmt::format("unexpected reply to \"{}\": {}", escape(req), r.problem));
    }
}

Bytes Client::send_raw(std::span<const std::uint8_t> req) {
    port_.send(req);
    const SteadyTime deadline = steady_clock::now() + board_acts_after(req.size()) + timeout_;
    // A byte past the board's longest reply settles it: no need to wait for the rest.
    return port_.receive([](std::span<const std::uint8_t> got) { return got.size() > kMaxReply; },
                         deadline);
}

}  // namespace rtcctl
