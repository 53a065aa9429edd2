// vboard's --gdb PORT and --gdb-wait: the gdb server on the emulated core, served before
// every slice of the session, which holds the core (board time stands still, the host's
// bytes wait) while the debugger has it halted and re-bases its wall clock on release.
//
// `monitor reset` is the chip's system reset on the board that the pty, the display and
// the trace hold on to: they stay attached and see the pins and the line go to their reset
// levels (gdb::system_reset says what is reset), and the stack gauge starts again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board_cpu.hpp"
#include "emu_cpu.hpp"
#include "gdb_server.hpp"
#include "session.hpp"

// The parser's types by name only: its header is heavy, and main.cpp alone defines what
// uses it.
namespace CLI {
class App;
}  // namespace CLI

namespace vboard {

struct GdbOptions {
    int port = -1;  // none
    bool wait = false;
    void add_to(CLI::App& app);
    // Empty, or why the options do not go with the rest of the command line.
    std::string problem(const std::string& cpu_kind) const;
};

class GdbLink : public gdb::Target {
  public:
    GdbLink(BoardCpu& cpu, bool wait);

    bool listen(int port, std::string& error) { return server_.listen(port, error); }
    int port() const { return server_.port(); }
    // Serves the debugger before each of the session's slices; `say` gets its notices.
    void attach(Session& session, std::function<void(const std::string&)> say);

    sim::EmuCpu& cpu() override { return *cpu_.emu(); }
    std::string reset() override { return cpu_.system_reset(); }

  private:
    BoardCpu& cpu_;
    gdb::Server server_;
};

// The server the options ask for, listening and announced on stdout; nullptr when none is
// asked for, or with `error` set when it cannot listen.
std::unique_ptr<GdbLink> start_gdb(const GdbOptions& options, BoardCpu& cpu, std::string& error);

}  // namespace vboard
