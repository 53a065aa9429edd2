// The gdb server on 127.0.0.1: one debugger at a time on a TCP port, served between the
// board's slices from the thread that runs the core (the engine is not to be touched from
// another). While the core is halted, a slice runs nothing: board time stands still, and
// the slice waits a little on the socket instead, so that the caller's loop does not spin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gdb_stub.hpp"
#include "time.hpp"

namespace gdb {

class Server {
  public:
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
    // Lines for the person running the board (attached, detached, reset).
    void on_log(std::function<void(const std::string&)> fn) { log_ = std::move(fn); }

  private:
    void accept_client();
    void read_client();
    void flush(std::string& out);
    void drop_client();
    void wait(int timeout_ms);
    void emit_log();

    Target& target_;
    Stub stub_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    int port_ = 0;
    std::function<void(const std::string&)> log_;
};

}  // namespace gdb
