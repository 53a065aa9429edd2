// vboard: the firmware running on the virtual board, in real time or at another pace.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "board_cpu.hpp"
#include "command_line.hpp"
#include "console.hpp"
#include "gdb_link.hpp"
#include "injector.hpp"
#include "led_view.hpp"
#include "options.hpp"
#include "pty_bridge.hpp"
#include "register_trace.hpp"
#include "session.hpp"
#include "tool_path.hpp"
#include "vcd.hpp"
#include "web_front.hpp"
#include "web_server.hpp"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

}  // namespace

int main(int argc, char** argv) try {
    vboard::CommandLine cl;
    if (const auto status = vboard::parse_command_line(argc, argv, cl)) return *status;
    const sim::Time end = cl.end;
    const bool no_crystal = !cl.config.lse_crystal;
    std::string error;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    sim::Board board(cl.config);
    vboard::LedView led(board, stdout, isatty(fileno(stdout)) != 0);
    std::unique_ptr<sim::VcdWriter> vcd;
    if (!cl.vcd_path.empty()) {
        vcd = std::make_unique<sim::VcdWriter>(board, cl.vcd_path, sim::VcdWriter::kDefaultSignals,
                                               std::map<std::string, char>{}, cl.timescale);
        if (!vcd->ok()) {
            std::fprintf(stderr, "vboard: %s\n", vcd->error().c_str());
            return 1;
        }
    }

    const auto say = [&led](sim::Time t, const std::string& text) {
        led.make_room();
        std::printf("[%s] %s\n", sim::format_time(t).c_str(), text.c_str());
        std::fflush(stdout);
    };
    board.on_notice([&say](sim::Time t, const std::string& text) {
        // A trap gets one line of vboard's own below, with what the core shows of it.
        if (!text.starts_with("trap: ")) say(t, text);
    });
    if (!cl.quiet_warnings) {
        board.on_warning([&led](const sim::Warning& w) {
            led.make_room();
            std::fprintf(stderr, "[%s] board warning: %s\n", sim::format_time(w.time).c_str(),
                         w.text.c_str());
        });
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, &std::fclose);
    std::unique_ptr<vboard::RegisterTrace> trace;
    if (cl.trace_given) {
        std::vector<std::string> names;
        for (std::size_t at = 0; at < cl.trace_text.size();) {
            const std::size_t comma = std::min(cl.trace_text.find(',', at), cl.trace_text.size());
            if (comma > at) names.push_back(cl.trace_text.substr(at, comma - at));
            at = comma + 1;
        }
        std::FILE* out = stderr;
        if (!cl.trace_path.empty()) {
            trace_file.reset(std::fopen(cl.trace_path.c_str(), "w"));
            if (!trace_file) {
                std::fprintf(stderr, "vboard: cannot write %s\n", cl.trace_path.c_str());
                return 1;
            }
            out = trace_file.get();
        }
        trace = std::make_unique<vboard::RegisterTrace>(board, names, out, error);
        if (!error.empty()) return vboard::refuse(error);
    }

    std::unique_ptr<vboard::BoardCpu> core;
    if (cl.cpu_kind == "emu") {
        core = vboard::make_emu_cpu(board, cl.elf_path, cl.elf_given, error);
        if (!core) {
            std::fprintf(stderr, "vboard: %s\n", error.c_str());
            return 1;
        }
    } else {
        core = vboard::make_native_cpu(board);
    }
    vboard::BoardCpu& cpu = *core;
    vboard::PtyBridge pty(board);
    const bool opened = cl.tcp_port >= 0 ? pty.open_tcp(cl.tcp_port, error) : pty.open(error);
    if (!opened) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    if (const std::string taken = cl.pty_link.empty() ? "" : pty.link_refusal(cl.pty_link);
        !taken.empty()) {
        return vboard::refuse("--pty-link " + taken);
    }
    if (!cl.pty_link.empty() && !pty.link(cl.pty_link, error)) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    vboard::schedule_injections(board, pty, cl.injections, say);

    std::string lse = "absent";
    if (!no_crystal) {
        lse = "32.768 kHz crystal";
        if (cl.lse_given) lse += " starting after " + vboard::seconds_text(cl.config.lse_startup);
    }
    std::printf("vboard: STM32F446RE, HSI 16 MHz, LSE %s; speed %s%s\n", lse.c_str(),
                cl.speed_text.c_str(),
                end > 0 ? (", for " + vboard::seconds_text(end)).c_str() : "");
    std::printf("vboard: %s\n", cpu.description().c_str());
    std::fflush(stdout);

    std::unique_ptr<vboard::Console> console;
    if (cl.console_wanted) {
        console = std::make_unique<vboard::Console>(pty, led, g_stop);
        if (!console->start(error)) {
            std::fprintf(stderr, "vboard: %s\n", error.c_str());
            return 1;
        }
    }

    vboard::Session session(board, cpu, pty, cl.speed);
    const auto gdb = vboard::start_gdb(cl.gdb, cpu, error);
    if (cl.gdb.port >= 0 && !gdb) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    if (gdb) gdb->attach(session, [&](const std::string& line) { say(board.now(), line); });
    std::unique_ptr<vboard::web::Server> web;
    std::unique_ptr<vboard::WebFront> front;
    if (cl.web_port >= 0) {
        web = std::make_unique<vboard::web::Server>(vboard::page_root(VBOARD_WEB_ROOT));
        if (!web->start(cl.web_port, error)) {
            std::fprintf(stderr, "vboard: %s\n", error.c_str());
            return 1;
        }
        front = std::make_unique<vboard::WebFront>(board, cpu, pty, *web, say);
        front->attach(session);
        std::printf("web: the board's page is at %s\n", web->url().c_str());
        std::fflush(stdout);
    }
    bool pty_announced = false;
    bool reported_halt = false;
    bool reported_behind = false;
    constexpr sim::Time kBehind = 100 * sim::ms;
    constexpr sim::Time kRedraw = 100 * sim::ms;  // the indicator's clock, in place
    sim::Time next_redraw = board.now();
    session.after_slice([&] {
        // Announced once the firmware listens, so that what a client sends is heard.
        if (!pty_announced && board.usart2.listening()) {
            pty_announced = true;
            led.make_room();
            std::printf("USART2: %s\n", pty.path().c_str());
            if (web) std::printf("Page:   %s\n", web->url().c_str());
            const std::string port = cl.pty_link.empty() ? pty.path() : cl.pty_link;
            // A terminal program that opens what the line is: a pty, or a socket:// URL.
            const char* terminal =
                pty.tcp() ? "python3 -m serial.tools.miniterm" : "picocom -b 115200";
            if (const std::string rtcctl = vboard::rtcctl_command(); !rtcctl.empty()) {
                std::printf("Try:    %s --port %s sync && %s --port %s show\n", rtcctl.c_str(),
                            port.c_str(), rtcctl.c_str(), port.c_str());
                std::printf("   or:  %s %s\n", terminal, port.c_str());
            } else {
                std::printf("Try:    %s %s\n", terminal, port.c_str());
            }
            std::fflush(stdout);
        }
        // A debugger's reset lets a trapped core run again; the next trap is news.
        if (!cpu.halted()) reported_halt = false;
        if (cpu.halted() && !reported_halt) {
            reported_halt = true;
            // Without a debugger or the page nothing can start the firmware again: a dead
            // board is not kept running unless asked to (--for, or a debugger or a page
            // that may reset it).
            const bool ends = cl.exit_on_fault || (end == 0 && !gdb && !web);
            led.make_room();
            std::printf("[%s] trap: the firmware has stopped in %s%s%s; %s\n",
                        sim::format_time(cpu.trap()->time).c_str(), cpu.trap()->handler.c_str(),
                        board.nvic.primask() ? " (interrupts masked)" : "",
                        cpu.trap_detail().c_str(),
                        ends ? "vboard ends (exit status 3)"
                             : "the board keeps running (Ctrl-C to quit; exit status 3)");
            std::fflush(stdout);
            if (ends) g_stop = true;
        }
        if (session.pacer().paced() && !reported_behind &&
            session.pacer().board_at(vboard::WallClock::now()) > board.now() + kBehind) {
            reported_behind = true;
            led.make_room();
            std::printf(
                "[%s] vboard: the board has fallen more than 100 ms behind the wall clock: "
                "this host cannot run it at speed %s\n",
                sim::format_time(board.now()).c_str(), cl.speed_text.c_str());
            std::fflush(stdout);
        }
        if (console) console->poll(board.now());
        if (board.now() >= next_redraw) {
            led.refresh();
            next_redraw = board.now() + kRedraw;
        }
    });

    // With a trace, the tie between board time and the host's monotonic clock (steady_clock
    // is CLOCK_MONOTONIC here), so that a host can lay the trace against its own stamps.
    if (vcd) {
        session.on_rebase([&](sim::Time t, vboard::WallClock::time_point wall) {
            char text[96];
            std::snprintf(text, sizeof text, "vboard: board time %s = CLOCK_MONOTONIC %.9f s",
                          sim::format_time(t).c_str(),
                          std::chrono::duration<double>(wall.time_since_epoch()).count());
            say(t, text);
        });
    }
    // The trace goes to the file as the board runs, so that a vboard killed outright
    // leaves at most the last board second unwritten (a wall second while a debugger
    // holds the board). A trace that cannot be written ends the run: a board that goes
    // on would lose it without a word.
    constexpr auto kWallFlush = std::chrono::seconds(1);
    sim::Time next_flush = board.now() + sim::sec;
    auto next_wall_flush = std::chrono::steady_clock::now() + kWallFlush;
    if (vcd) {
        session.add_slice_hook([&](vboard::Session&) {
            const auto wall = std::chrono::steady_clock::now();
            if (board.now() < next_flush && wall < next_wall_flush) return;
            next_flush = board.now() + sim::sec;
            next_wall_flush = wall + kWallFlush;
            if (!vcd->flush()) g_stop = true;
        });
    }
    if (cl.lag_report) {
        const auto us = std::chrono::microseconds(*cl.lag_report / sim::sec * 1000 +
                                                  *cl.lag_report % sim::sec / sim::ms);
        session.report_lag(us, [&](sim::Time t, double lag_ms, bool behind) {
            char text[96];
            std::snprintf(text, sizeof text,
                          behind ? "vboard: %.3f ms behind the wall clock"
                                 : "vboard: caught up with the wall clock (at most %.3f ms behind)",
                          lag_ms);
            say(t, text);
        });
    }
    const auto wall0 = std::chrono::steady_clock::now();
    session.run(g_stop, end);
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    console.reset();
    led.finish();
    int status = 0;
    if (trace) {
        std::printf("vboard: %llu register accesses traced%s%s\n",
                    static_cast<unsigned long long>(trace->lines()),
                    cl.trace_path.empty() ? "" : " to ", cl.trace_path.c_str());
        trace.reset();
    }
    if (vcd) {
        if (vcd->close()) {
            std::printf("vboard: trace written to %s\n", cl.vcd_path.c_str());
        } else {
            std::fprintf(stderr, "vboard: %s\n", vcd->error().c_str());
            status = 1;
        }
    }
    std::printf("vboard: stopped at board time %s after %.3f s of host time (%zu board warnings)\n",
                sim::format_time(board.now()).c_str(), wall_s, board.warnings().size());
    // The count alone does not say what went wrong; a log that keeps only stdout gets the
    // first one too.
    if (!board.warnings().empty()) {
        const sim::Warning& w = board.warnings().front();
        std::printf("vboard: first board warning: [%s] %s\n", sim::format_time(w.time).c_str(),
                    w.text.c_str());
    }
    if (session.pacer().paced() && session.slices() > 0) {
        std::printf(
            "vboard: board time within 1 ms of the wall clock in %.2f %% of %llu slices, "
            "at most %.3f ms (wall time) behind\n",
            100.0 * static_cast<double>(session.slices() - session.late_slices()) /
                static_cast<double>(session.slices()),
            static_cast<unsigned long long>(session.slices()),
            static_cast<double>(session.largest_lag()) / static_cast<double>(sim::ms) /
                session.pacer().factor());
    }
    std::printf("vboard: USART2 line: %llu bytes from the host, %llu to it",
                static_cast<unsigned long long>(pty.bytes_to_board()),
                static_cast<unsigned long long>(pty.bytes_to_host()));
    if (session.pacer().paced() && pty.bytes_to_host() > 0) {
        std::printf(
            "; each written to the %s at most %.3f ms after its stop bit (%llu more than 1 ms)",
            pty.tcp() ? "TCP client" : "pty",
            static_cast<double>(pty.largest_reply_delay().count()) / 1e6,
            static_cast<unsigned long long>(pty.late_replies()));
    }
    std::printf("\n");
    if (session.pacer().paced() && pty.spin_gate().missed() > 0) {
        std::printf(
            "vboard: kept off its CPU %llu times while watching the line; slept for a "
            "while %llu times for a busy host\n",
            static_cast<unsigned long long>(pty.spin_gate().missed()),
            static_cast<unsigned long long>(pty.spin_gate().back_offs()));
    }
    cpu.summary(stdout);
    // A CI job tells a firmware that ended in a trap from one that ran; a trace that could
    // not be written is an error of its own.
    if (status == 0 && cpu.halted()) status = 3;
    return status;
} catch (const std::exception& e) {
    // Whatever the code above did not expect (out of memory, a failed output stream) ends
    // the program with its reason, not in std::terminate.
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
}
