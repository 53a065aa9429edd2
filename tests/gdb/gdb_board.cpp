// The chip image on a board with the gdb server and nothing else: what the debugger tests
// run against. Prints "gdb: listening on 127.0.0.1:PORT" once it listens.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "board_target.hpp"
#include "gdb_server.hpp"

int main(int argc, char** argv) {
    CLI::App app{"The chip image on the virtual board, under the gdb server"};
    std::string elf = FIRMWARE_ELF;
    int port = 0;
    bool wait = false;
    bool realtime = false;
    double seconds = 0;
    app.add_option("--elf", elf, "The image");
    app.add_option("--gdb", port, "TCP port on 127.0.0.1 (0: any free one)");
    app.add_flag("--gdb-wait", wait,
                 "Hold the core at the reset vector until a debugger lets it run");
    app.add_flag("--realtime", realtime, "Board time follows the wall clock");
    app.add_option("--for", seconds, "Stop after this much board time");
    CLI11_PARSE(app, argc, argv);

    try {
        gdb::BoardTarget target(sim::BoardConfig{}, sim::ElfImage::load(elf));
        gdb::Server server(target, wait);
        server.on_log([&target](const std::string& line) {
            std::printf("[%s] %s\n", sim::format_time(target.board().now()).c_str(), line.c_str());
            std::fflush(stdout);
        });
        std::string error;
        if (!server.listen(port, error)) {
            std::fprintf(stderr, "gdb_board: %s\n", error.c_str());
            return 1;
        }
        std::printf("gdb: listening on 127.0.0.1:%d\n", server.port());
        std::fflush(stdout);
        const sim::Time end = static_cast<sim::Time>(seconds * 1e12);
        auto wall0 = std::chrono::steady_clock::now();
        sim::Time board0 = target.board().now();
        std::uint64_t resumes = server.resumes();
        while (end == 0 || target.board().now() < end) {
            sim::Time next = target.board().now() + 5 * sim::ms;
            if (end != 0 && next > end) next = end;
            server.slice(next);
            if (server.resumes() != resumes) {
                resumes = server.resumes();
                wall0 = std::chrono::steady_clock::now();
                board0 = target.board().now();
            }
            if (realtime && !server.halted()) {
                std::this_thread::sleep_until(
                    wall0 + std::chrono::nanoseconds((target.board().now() - board0) / sim::ns));
            }
        }
        std::printf("gdb_board: stopped at board time %s (%zu board warnings)\n",
                    sim::format_time(target.board().now()).c_str(),
                    target.board().warnings().size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gdb_board: %s\n", e.what());
        return 1;
    }
    return 0;
}
