#include "serial_peer.hpp"

#include <algorithm>
#include <stdexcept>

#include "board.hpp"

namespace sim {

LinePeer::LinePeer(Board& board, std::uint32_t baud)
    : board_(board),
      format_(format_8n1(baud)),
      receiver_(
          board, board.usart2.tx_wire(), [this] { return std::optional<LineFormat>(format_); },
          [this](const LineByte& b) { on_byte(b); }) {
    receiver_.restart();
    board.usart2.rx_wire().drive_idle();
}

LinePeer::~LinePeer() {
    board_.scheduler.cancel(event_);
}

Time LinePeer::line_free_at() const {
    return std::max(free_at_, board_.now());
}

void LinePeer::queue(const WireFrame& frame, Time hold_until) {
    free_at_ = frame.end();
    pending_.push_back(Pending{frame, hold_until});
    if (event_ == 0) put_due();
}

// Frames go on the wire at their start times, as a sender commits them.
void LinePeer::put_due() {
    event_ = 0;
    while (!pending_.empty() && pending_.front().frame.start <= board_.now()) {
        const Pending p = pending_.front();
        pending_.pop_front();
        if (p.hold_until != 0) board_.usart2.hold_service_until(p.hold_until);
        board_.usart2.rx_wire().put(p.frame);
    }
    if (!pending_.empty()) {
        event_ = board_.scheduler.at(pending_.front().frame.start, [this] { put_due(); });
    }
}

void LinePeer::send(std::span<const std::uint8_t> bytes, Time gap) {
    Time t = line_free_at() + gap;
    for (std::uint8_t b : bytes) {
        const WireFrame f = make_frame(t, format_, b);
        t = f.end();
        queue(f);
    }
}

void LinePeer::send(const std::string& text, Time gap) {
    send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), gap);
}

void LinePeer::send_faulty(std::uint8_t byte, LineFault fault, Time gap) {
    queue(make_frame(line_free_at() + gap, format_, byte, fault));
}

void LinePeer::send_overrun(std::span<const std::uint8_t> bytes, Time gap) {
    if (bytes.size() < 2) throw std::invalid_argument("an overrun needs two bytes or more");
    Time t = line_free_at() + gap;
    // The stall covers the first two frames and a little of the third bit time after.
    const Time hold = t + 2 * format_.frame() + format_.bit;
    bool first = true;
    for (std::uint8_t b : bytes) {
        const WireFrame f = make_frame(t, format_, b);
        t = f.end();
        queue(f, first ? hold : 0);
        first = false;
    }
}

std::vector<std::uint8_t> ScriptedPeer::bytes() const {
    std::vector<std::uint8_t> v;
    for (const auto& b : received_) v.push_back(static_cast<std::uint8_t>(b.data));
    return v;
}

std::string ScriptedPeer::text() const {
    std::string s;
    for (const auto& b : received_) s.push_back(static_cast<char>(b.data));
    return s;
}

std::size_t ScriptedPeer::errors() const {
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                  [](const LineByte& b) { return !b.ok(); }));
}

}  // namespace sim
