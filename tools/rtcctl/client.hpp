// The board's commands as calls: one request, one reply, checked.
#pragma once

#include <chrono>
#include <optional>

#include "protocol.hpp"
#include "serial_port.hpp"

namespace rtcctl {

// A reading and the host's wall-clock time at which the board took it.
struct Reading {
    DateTime value;
    WallTime taken_at;
};

// The board acts on a request when the silence after its last byte has lasted 50 ms
// (the 50th tick of 1 ms after that byte). From the start of the write that is:
constexpr std::chrono::microseconds board_acts_after(std::size_t request_bytes) {
    return line_time(request_bytes) + kBoardSilence;
}

class Client {
  public:
    Client(SerialPort& port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

    // `act_at`: when the board should carry the request out, by the host's clock; the
    // request is then sent that much earlier. Without it the request goes out at once.
    Reading read(Read which, std::optional<WallTime> act_at = std::nullopt);
    // Throws Failure(kRefused) for "NG", with the text that was refused.
    void set(const DateTime& t, std::optional<WallTime> act_at = std::nullopt);
    // Raw request, reply read until the line falls silent, or until it holds more than
    // the board ever sends (kMaxReply + 1 bytes). Empty if none came.
    Bytes send_raw(std::span<const std::uint8_t> request);

    // The earliest wall-clock time at which a request of `bytes` could be carried out.
    WallTime earliest_action(std::size_t bytes) const;

  private:
    // Sends, waits for the reply; returns it and the moment the write was made.
    std::pair<Bytes, WallTime> exchange(std::span<const std::uint8_t> request,
                                        const SerialPort::Complete& complete,
                                        std::optional<WallTime> act_at);

    SerialPort& port_;
    std::chrono::milliseconds timeout_;
};

}  // namespace rtcctl
