// A stand-in for the board behind a pty: frames requests by 50 ms of silence, as the
// firmware does, and answers them with the documented replies (or whatever a test asks).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"

namespace rtcctl::testing {

class FakeBoard {
  public:
    struct Request {
        Bytes bytes;
        // When the first byte came, and when the last one ended on the line.
        std::chrono::steady_clock::time_point first, last;
    };
    // Returns the reply to a request, or nullopt for none.
    using Responder = std::function<std::optional<Bytes>(const Bytes&)>;

    FakeBoard();
    ~FakeBoard();
    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;

    const std::string& path() const { return path_; }
    void set_responder(Responder r);
    std::vector<Request> requests() const;

    // The board's clocks: host wall time plus an offset. Both start at 2000-01-01.
    std::chrono::nanoseconds rtc_offset() const;
    void shift_counter(std::chrono::seconds by);

    // The documented command set, on the fake's clocks.
    std::optional<Bytes> protocol_reply(const Bytes& request);

  private:
    void serve();
    // False when the fake is being stopped before the reply is out.
    bool write_all(const Bytes& reply);

    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees a hang-up between clients
    int stop_pipe_[2] = {-1, -1};
    std::string path_;
    mutable std::mutex mu_;
    Responder responder_;
    std::vector<Request> requests_;
    std::chrono::nanoseconds rtc_offset_{};
    std::chrono::nanoseconds counter_offset_{};
    std::thread thread_;
};

// A pty that nobody serves: writes go in, nothing ever comes back.
class SilentPty {
  public:
    SilentPty();
    ~SilentPty();
    const std::string& path() const { return path_; }

  private:
    int master_ = -1;
    std::string path_;
};

}  // namespace rtcctl::testing
