// The host end of USART2's line: something that sends frames on PA3 at its own rate and
// receives what comes out of PA2 with a receiver of its own, as a USB serial bridge does.
//
// The peer's receiver samples like any 16x-oversampling UART (three samples about the
// middle of each bit). Against a sender whose rate is off, the stop bit's samples slide
// out of the stop bit after ten bits: from about +4 % (sender fast) or -5 % (sender slow)
// the peer sees noise, then framing errors, then garbage. A real receiver's datasheet
// quotes 3.75 % as the safe total; the line here is right up to the point where the
// sampling really fails, so a divider that a real bridge would sometimes get wrong
// shows as errors only at the edge of that band.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "scheduler.hpp"
#include "time.hpp"
#include "usart.hpp"

namespace sim {

class Board;

class LinePeer {
  public:
    explicit LinePeer(Board& board, std::uint32_t baud = 115200);
    virtual ~LinePeer();
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    // Queues `bytes` back to back; the first starts `gap` after the previous queued frame
    // ends (or after now, if the line is free).
    void send(std::span<const std::uint8_t> bytes, Time gap = 0);
    void send(const std::string& text, Time gap = 0);
    // One frame with a fault in it.
    void send_faulty(std::uint8_t byte, LineFault fault, Time gap = 0);
    // Two or more bytes back to back while the core cannot service USART2, so that the
    // second completes with RXNE still set: an overrun.
    void send_overrun(std::span<const std::uint8_t> bytes, Time gap = 0);

    // When the last queued frame leaves this end completely.
    Time line_free_at() const;
    const LineFormat& format() const { return format_; }
    // Frame layout and rate of both directions at this end (the default is 8N1).
    void set_format(const LineFormat& format) { format_ = format; }

  protected:
    // A frame from the firmware was sampled: called at the board time of its stop bit.
    virtual void on_byte(const LineByte& byte) = 0;
    Board& board_;

  private:
    struct Pending {
        WireFrame frame;
        Time hold_until = 0;  // non-zero: the core's service of USART2 stalls until then
    };
    void queue(const WireFrame& frame, Time hold_until = 0);
    void put_due();

    LineFormat format_;
    std::deque<Pending> pending_;
    Time free_at_ = 0;
    Scheduler::Id event_ = 0;
    LineReceiver receiver_;
};

// A peer for tests: sends what the test says when it says, records every byte that
// arrives with its board time.
class ScriptedPeer : public LinePeer {
  public:
    using LinePeer::LinePeer;

    const std::vector<LineByte>& received() const { return received_; }
    // The data of every byte received, good or not.
    std::vector<std::uint8_t> bytes() const;
    std::string text() const;
    std::size_t errors() const;
    void clear() { received_.clear(); }

  protected:
    void on_byte(const LineByte& byte) override { received_.push_back(byte); }

  private:
    std::vector<LineByte> received_;
};

}  // namespace sim
