#include "gdb_link.hpp"

#include <cstdio>

#include "options.hpp"

namespace vboard {

std::string GdbOptions::problem(const std::string& cpu_kind) const {
    if (port >= 0 && cpu_kind != "emu") return "--gdb debugs the chip image: add --cpu emu";
    if (wait && port < 0) return "--gdb-wait waits for a debugger: add --gdb PORT";
    return "";
}

GdbLink::GdbLink(BoardCpu& cpu, bool wait) : cpu_(cpu), server_(*this, wait) {}

void GdbLink::attach(Session& session, std::function<void(const std::string&)> say) {
    server_.on_log(std::move(say));
    session.add_slice_hook([this](Session& s) {
        server_.serve();
        if (server_.halted()) {
            s.hold();
        } else {
            s.release();
        }
    });
}

std::unique_ptr<GdbLink> start_gdb(const GdbOptions& options, BoardCpu& cpu, std::string& error) {
    if (options.port < 0 || cpu.emu() == nullptr) return nullptr;
    auto link = std::make_unique<GdbLink>(cpu, options.wait);
    if (!link->listen(options.port, error)) return nullptr;
    std::printf("gdb: listening on 127.0.0.1:%d%s\n", link->port(),
                options.wait ? "; the core waits at the reset vector for a debugger" : "");
    std::fflush(stdout);
    return link;
}

}  // namespace vboard
