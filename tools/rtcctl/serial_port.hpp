// The board's serial line through termios: raw 115200 8N1, no flow control; or a line
// served over TCP, named as pyserial names it (socket://HOST:PORT, vboard --tcp).
//
// The board frames a request by 50 ms of silence on its receive line, so the port keeps
// count of when its last byte left and never starts a request before the line has been
// quiet for longer than that; otherwise two requests would reach the board as one.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "protocol.hpp"

namespace rtcctl {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr int kBaud = 115200;
inline constexpr int kBitsPerByte = 10;  // start, 8 data, stop
// The board ends a request after this much silence and acts on it at once.
inline constexpr std::chrono::microseconds kBoardSilence{50'000};
// Quiet time kept after a request before the next one may start: the board's 50 ms and
// a margin for the bridge's and the scheduler's jitter.
inline constexpr std::chrono::microseconds kRequestGap{65'000};
// A reply of unknown length is over when the line has been quiet this long. The board
// sends a reply as one burst; a long one (2048 bytes) takes 178 ms but has no gaps.
inline constexpr std::chrono::microseconds kReplySilence{100'000};

// Time the bytes spend on the wire.
constexpr std::chrono::microseconds line_time(std::size_t bytes) {
    return std::chrono::microseconds(static_cast<long long>(bytes) * kBitsPerByte * 1'000'000 /
                                     kBaud);
}

// Sleeps until a wall-clock instant, precisely (absolute, so no drift from wake-up
// delays). Returns false if a signal asked us to stop.
bool sleep_until(WallTime when);
bool sleep_until(SteadyTime when);

// Set by SIGINT/SIGTERM once install_stop_handler has run; long waits give up on it.
bool stop_requested();
void install_stop_handler();

class SerialPort {
  public:
    // Opens and configures the port; throws Failure with a message a person understands.
    explicit SerialPort(const std::string& path);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& path() const { return path_; }

    // The earliest moment the next request may start.
    SteadyTime next_request_allowed() const { return next_allowed_; }

    // Waits for the line to be free, drops stale input, then writes the whole request
    // with one write. Returns the moment the write was made.
    WallTime send(std::span<const std::uint8_t> request);

    // Reads a reply: until `complete` says it is whole, or, once something has come, until
    // the line has been quiet for kReplySilence; gives up at `deadline`. May return fewer
    // bytes than a whole reply, or none.
    using Complete = std::function<bool(std::span<const std::uint8_t>)>;
    Bytes receive(const Complete& complete, SteadyTime deadline);

  private:
    int fd_ = -1;
    std::string path_;
    SteadyTime next_allowed_{};
};

}  // namespace rtcctl
