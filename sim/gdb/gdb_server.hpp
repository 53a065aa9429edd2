// The gdb server on 127.0.0.1: one debugger at a time on a TCP port, served between the
// board's slices from the thread that runs the core (the engine is not to be touched from
// another). While the core is halted, a slice runs nothing: board time stands still, and
// the slice waits a little on the socket instead, so that the caller's loop does not spin.
//
// The debugger never holds the board up: sends never block (what the socket does not take
// waits in a bounded buffer, and while that is full no more requests are read, so a client
// that does not read its replies only stalls itself), and each serve() reads at most one
// buffer's worth and makes at most one large reply's worth, so a client that floods costs
// a slice no more than that. A connection that never took charge (gdb_stub.hpp) and has
// sent no packet for kIdleGiveWay gives way to a new one; one in charge keeps the only slot
// until it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gdb_stub.hpp"
#include "time.hpp"

namespace gdb {

class Server {
  public:
    static constexpr std::chrono::milliseconds kIdleGiveWay{1000};
    // Replies held for a client that does not read them, beyond which no more requests
    // are read from it; one reply may go past it.
    static constexpr std::size_t kOutLimit = std::size_t{64} * 1024;
    // Bytes read from the client per serve(), and the replies made for it per serve() (one
    // full memory read): the rest waits for the next, so that a client asking for many
    // large replies at once costs each slice no more than one.
    static constexpr std::size_t kReadChunk = 1024;
    static constexpr std::size_t kServeBudget = std::size_t{16} * 1024;

    // `hold`: the core waits at the reset vector until a debugger lets it run.
    Server(Target& target, bool hold);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1:`port` (0: any free port); false with `error` set if it cannot.
    bool listen(int port, std::string& error);
    int port() const { return port_; }

    // Serves the debugger: connections, packets, the stop reply owed after the core ran.
    // Runs nothing; for loops that hand out board time themselves.
    void serve();
    // One slice: serves the debugger, then runs the core up to board time `until` unless
    // it is halted (then waits a little on the socket). Returns whether the core ran.
    bool slice(sim::Time until);
    // The times the core was let run again after a halt; a caller that paces board time by
    // the wall clock takes a new origin when this changes.
    std::uint64_t resumes() const { return stub_.resumes(); }
    bool halted() { return !stub_.core_runs(); }
    // Replies waiting for the client to read them.
    std::size_t pending_output() const { return out_.size(); }
    // Lines for the person running the board (attached, detached, reset).
    void on_log(std::function<void(const std::string&)> fn) { log_ = std::move(fn); }

  private:
    void accept_client();
    void read_client();
    // Hands the stub what was read, as far as the output buffer allows.
    void feed_stub();
    void queue(std::string& out);
    void flush();
    void drop_client();
    bool gives_way() const;
    void wait(int timeout_ms);
    void emit_log();

    Target& target_;
    Stub stub_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    std::string out_;       // replies not yet taken by the socket
    bool blocked_ = false;  // the socket was full at the last send
    std::string in_;        // bytes read, not yet handed to the stub
    std::size_t in_at_ = 0;
    std::uint64_t packets_seen_ = 0;
    std::chrono::steady_clock::time_point last_packet_;
    int port_ = 0;
    std::function<void(const std::string&)> log_;
};

}  // namespace gdb
