// vboard: the firmware running on the virtual board, in real time or at another pace.
#include <CLI/CLI.hpp>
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

// The command-line parts of the options' own modules, kept here so that the parser's
// header is compiled once.
namespace vboard {

CLI::Validator port_number() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const bool digits = !text.empty() && text.size() <= 5 &&
                                (text == "0" || text[0] != '0') &&
                                std::all_of(text.begin(), text.end(), [](char c) {
                                    return std::isdigit(static_cast<unsigned char>(c)) != 0;
                                });
            if (digits && std::stoi(text) <= 65535) return {};
            // CLI11 puts the option's name in front.
            return shown(text) +
                   " is not a port: the accepted form is a whole number from 0 to "
                   "65535 (0: any free port)";
        },
        "");
}

// An option that takes a port in that form into `port`.
static CLI::Option* add_port_option(CLI::App& app, const std::string& name, int& port,
                                    const std::string& description) {
    return app.add_option(name, port, description)->type_name("PORT")->check(port_number());
}

std::string one_line_failure(const CLI::App* /*app*/, const CLI::Error& e) {
    std::string what = e.what();
    // The parser counts the values of every occurrence; what matters is the repetition.
    if (const auto at = what.find(": At Most 1 required"); at != std::string::npos) {
        what.replace(at, std::string::npos, ": given more than once; the accepted form is once");
    }
    if (const auto at = what.find(" was given a disallowed flag override");
        at != std::string::npos) {
        what = "--" + what.substr(0, at) + " takes no value; the accepted form is the flag alone";
    }
    return "vboard: " + what + " (vboard --help lists the options)\n";
}

void ConsoleOptions::add_to(CLI::App& app) {
    auto* on_opt = app.add_flag("--console", on,
                                "USART2 on this terminal too, a line at a time: Enter sends the "
                                "line with its 0 byte, Ctrl-] quits (default when stdin and "
                                "stdout are terminals)");
    app.add_flag("--no-console", off, "Leave the terminal to the LED; USART2 only on the pty")
        ->excludes(on_opt);
}

void GdbOptions::add_to(CLI::App& app) {
    add_port_option(app, "--gdb", port,
                    "Serve the GDB remote protocol on 127.0.0.1:PORT for the chip image "
                    "(0: any free port, printed)");
    app.add_flag("--gdb-wait", wait,
                 "With --gdb: hold the core at the reset vector until a debugger lets it run");
}

}  // namespace vboard

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

int refuse(const std::string& text) {
    std::fprintf(stderr, "vboard: %s\n", text.c_str());
    return 2;
}

std::string seconds_text(sim::Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(t) / static_cast<double>(sim::sec));
    return buf;
}

}  // namespace

int main(int argc, char** argv) try {
    CLI::App app{"The firmware on a virtual STM32F446RE board"};
    // A flag is given or not: `--no-crystal=0` would be a second way to leave it out.
    app.option_defaults()->disable_flag_override();
    std::string for_text;
    std::string speed_text = "realtime";
    bool no_crystal = false;
    bool quiet_warnings = false;
    std::string vcd_path;
    auto* for_opt =
        app.add_option("--for", for_text, "Run this many seconds of board time, then exit")
            ->type_name("SECONDS");
    app.add_option("--speed", speed_text,
                   "realtime: board time follows the wall clock; max: as fast as possible; "
                   "a factor such as 10 or 0.5: that many board seconds per wall second")
        ->type_name("realtime|max|FACTOR");
    app.add_flag("--no-crystal", no_crystal, "The 32.768 kHz crystal never starts");
    std::string lse_text;
    auto* lse_opt =
        app.add_option("--lse-start", lse_text,
                       "The 32.768 kHz crystal starts after this many board seconds (0.5 s if not "
                       "given; the firmware gives up after 5 s)")
            ->type_name("SECONDS");
    std::vector<std::string> inject_texts;
    app.add_option("--inject", inject_texts,
                   "Put a line error on USART2's receiver at a board time: framing, noise or "
                   "overrun, as KIND@SECONDS (repeatable)")
        ->type_name("KIND@SECONDS");
    std::string lag_text;
    auto* lag_opt =
        app.add_option(
               "--lag-report", lag_text,
               "Say whenever board time falls this many milliseconds behind the wall clock, "
               "and when it has caught up")
            ->type_name("MS");
    app.add_flag("--quiet-warnings", quiet_warnings, "Do not print board warnings as they happen");
    bool exit_on_fault = false;
    app.add_flag("--exit-on-fault", exit_on_fault,
                 "End at once, with exit status 3, when the firmware stops in a trap "
                 "(Error_Handler, a fault handler, a lockup)");
    auto* vcd_opt = app.add_option("--vcd", vcd_path,
                                   "Write a VCD trace (board time) of PA5 and the serial lines")
                        ->type_name("FILE");
    std::string timescale_text;
    auto* timescale_opt =
        app.add_option("--vcd-timescale", timescale_text,
                       "The trace's time unit: 1ns (if not given) to 1ms; a coarser one makes "
                       "smaller files that decoders read faster")
            ->type_name("UNIT");
    std::string pty_link;
    auto* link_opt = app.add_option("--pty-link", pty_link,
                                    "Also make PATH a symlink to USART2's pseudo-terminal")
                         ->type_name("PATH");
    int tcp_port = -1;
    vboard::add_port_option(app, "--tcp", tcp_port,
                            "USART2 on a TCP port of 127.0.0.1 instead of a pseudo-terminal (0: "
                            "a free port), for socket://127.0.0.1:PORT");
    std::string cpu_kind = "native";
    app.add_option("--cpu", cpu_kind,
                   "native: the sources built for the host; emu: the chip image, emulated")
        ->check(CLI::IsMember({"native", "emu"}));
    std::string elf_path = VBOARD_DEFAULT_ELF;
    auto* elf_opt = app.add_option("--elf", elf_path, "The chip image that --cpu emu runs")
                        ->type_name("PATH")
                        ->default_str(VBOARD_DEFAULT_ELF);
    std::string trace_text;
    auto* trace_opt =
        app.add_option("--trace-registers", trace_text,
                       "One line per register access of the firmware to these peripherals "
                       "(comma-separated, e.g. USART2,RTC; none given: all of them)")
            ->type_name("[PERIPH,...]")
            ->expected(0, 1);
    std::string trace_path;
    app.add_option("--trace-file", trace_path,
                   "Write the register access lines here instead of stderr")
        ->type_name("FILE");
    int web_port = -1;
    vboard::add_port_option(app, "--web", web_port,
                            "Serve the board's page and its channel on http://127.0.0.1:PORT/ "
                            "(0: any free port, printed)");
    vboard::GdbOptions gdb_options;
    gdb_options.add_to(app);
    vboard::ConsoleOptions console_options;
    console_options.add_to(app);
    app.failure_message(vboard::one_line_failure);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is no error; every usage error exits with 2, as the values checked below.
        return app.exit(e) == 0 ? 0 : 2;
    }

    if (tcp_port >= 0 && !pty_link.empty()) {
        return refuse("--pty-link names a pseudo-terminal, which --tcp replaces: give one of them");
    }
    if (elf_opt->count() > 0 && cpu_kind != "emu") {
        return refuse("--elf runs a chip image: add --cpu emu");
    }
    if (const std::string p = gdb_options.problem(cpu_kind); !p.empty()) return refuse(p);
    if (!trace_path.empty() && trace_opt->count() == 0) {
        return refuse("--trace-file writes the register trace: add --trace-registers");
    }
    std::string error;
    const bool console_wanted = console_options.wanted(error);
    if (!error.empty()) return refuse(error);
    sim::Time end = 0;
    // A value given empty is refused like any other, never taken as "not given".
    for (const auto* opt : {vcd_opt, link_opt}) {
        if (opt->count() > 0 && opt->as<std::string>().empty()) {
            return refuse(opt->get_name() + " '': the accepted form is a path");
        }
    }
    if (for_opt->count() > 0) {
        const auto t = vboard::parse_board_seconds(for_text, 1e7);
        if (!t || *t == 0) {
            return refuse("--for " + vboard::shown(for_text) +
                          ": the accepted form is a number of board seconds above 0 (60, 2.5)");
        }
        end = *t;
    }
    sim::Time timescale = sim::ns;
    if (timescale_opt->count() > 0) {
        if (vcd_opt->count() == 0)
            return refuse("--vcd-timescale is the unit of a trace: add --vcd FILE");
        const auto unit = vboard::parse_timescale(timescale_text, error);
        if (!unit) return refuse(error);
        timescale = *unit;
    }
    const auto speed = vboard::parse_speed(speed_text, error);
    if (!speed) return refuse(error);
    std::optional<sim::Time> lag_report;
    if (lag_opt->count() > 0) {
        // Milliseconds, read with the board-seconds parser: 1 ms of wall time is 1e9 ps.
        lag_report = vboard::parse_board_seconds(lag_text, 1e6);
        if (!lag_report || *lag_report == 0 || *speed == 0) {
            return refuse("--lag-report " + vboard::shown(lag_text) +
                          ": the accepted form is a number of milliseconds above 0 (2, 0.5), "
                          "at a paced speed");
        }
    }
    std::vector<vboard::Injection> injections;
    for (const auto& text : inject_texts) {
        const auto inj = vboard::parse_injection(text, error);
        if (!inj) return refuse(error);
        injections.push_back(*inj);
    }
    sim::BoardConfig config;
    config.lse_crystal = !no_crystal;
    if (lse_opt->count() > 0) {
        if (no_crystal) return refuse("--lse-start starts a crystal that --no-crystal leaves out");
        const auto t = vboard::parse_board_seconds(lse_text, 3600);
        if (!t) {
            return refuse("--lse-start " + vboard::shown(lse_text) +
                          ": the accepted form is a number of board seconds from 0 to 3600 (6.5)");
        }
        config.lse_startup = *t;
    }

    for (std::size_t i = 0; i < injections.size(); ++i) {
        if (end > 0 && injections[i].at > end) {
            std::fprintf(stderr,
                         "vboard: --inject %s comes after the run ends (--for %s): it will not "
                         "happen\n",
                         inject_texts[i].c_str(), seconds_text(end).c_str());
        }
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    sim::Board board(config);
    vboard::LedView led(board, stdout, isatty(fileno(stdout)) != 0);
    std::unique_ptr<sim::VcdWriter> vcd;
    if (!vcd_path.empty()) {
        vcd = std::make_unique<sim::VcdWriter>(board, vcd_path, sim::VcdWriter::kDefaultSignals,
                                               std::map<std::string, char>{}, timescale);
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
    if (!quiet_warnings) {
        board.on_warning([&led](const sim::Warning& w) {
            led.make_room();
            std::fprintf(stderr, "[%s] board warning: %s\n", sim::format_time(w.time).c_str(),
                         w.text.c_str());
        });
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, &std::fclose);
    std::unique_ptr<vboard::RegisterTrace> trace;
    if (trace_opt->count() > 0) {
        std::vector<std::string> names;
        for (std::size_t at = 0; at < trace_text.size();) {
            const std::size_t comma = std::min(trace_text.find(',', at), trace_text.size());
            if (comma > at) names.push_back(trace_text.substr(at, comma - at));
            at = comma + 1;
        }
        std::FILE* out = stderr;
        if (!trace_path.empty()) {
            trace_file.reset(std::fopen(trace_path.c_str(), "w"));
            if (!trace_file) {
                std::fprintf(stderr, "vboard: cannot write %s\n", trace_path.c_str());
                return 1;
            }
            out = trace_file.get();
        }
        trace = std::make_unique<vboard::RegisterTrace>(board, names, out, error);
        if (!error.empty()) return refuse(error);
    }

    std::unique_ptr<vboard::BoardCpu> core;
    if (cpu_kind == "emu") {
        core = vboard::make_emu_cpu(board, elf_path, elf_opt->count() > 0, error);
        if (!core) {
            std::fprintf(stderr, "vboard: %s\n", error.c_str());
            return 1;
        }
    } else {
        core = vboard::make_native_cpu(board);
    }
    vboard::BoardCpu& cpu = *core;
    vboard::PtyBridge pty(board);
    const bool opened = tcp_port >= 0 ? pty.open_tcp(tcp_port, error) : pty.open(error);
    if (!opened) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    if (const std::string taken = pty_link.empty() ? "" : pty.link_refusal(pty_link);
        !taken.empty()) {
        return refuse("--pty-link " + taken);
    }
    if (!pty_link.empty() && !pty.link(pty_link, error)) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    vboard::schedule_injections(board, pty, injections, say);

    std::string lse = "absent";
    if (!no_crystal) {
        lse = "32.768 kHz crystal";
        if (lse_opt->count() > 0) lse += " starting after " + seconds_text(config.lse_startup);
    }
    std::printf("vboard: STM32F446RE, HSI 16 MHz, LSE %s; speed %s%s\n", lse.c_str(),
                speed_text.c_str(), end > 0 ? (", for " + seconds_text(end)).c_str() : "");
    std::printf("vboard: %s\n", cpu.description().c_str());
    std::fflush(stdout);

    std::unique_ptr<vboard::Console> console;
    if (console_wanted) {
        console = std::make_unique<vboard::Console>(pty, led, g_stop);
        if (!console->start(error)) {
            std::fprintf(stderr, "vboard: %s\n", error.c_str());
            return 1;
        }
    }

    vboard::Session session(board, cpu, pty, *speed);
    const auto gdb = vboard::start_gdb(gdb_options, cpu, error);
    if (gdb_options.port >= 0 && !gdb) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    if (gdb) gdb->attach(session, [&](const std::string& line) { say(board.now(), line); });
    std::unique_ptr<vboard::web::Server> web;
    std::unique_ptr<vboard::WebFront> front;
    if (web_port >= 0) {
        web = std::make_unique<vboard::web::Server>(vboard::page_root(VBOARD_WEB_ROOT));
        if (!web->start(web_port, error)) {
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
            const std::string port = pty_link.empty() ? pty.path() : pty_link;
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
            const bool ends = exit_on_fault || (end == 0 && !gdb && !web);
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
                sim::format_time(board.now()).c_str(), speed_text.c_str());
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
    if (lag_report) {
        const auto us = std::chrono::microseconds(*lag_report / sim::sec * 1000 +
                                                  *lag_report % sim::sec / sim::ms);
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
                    trace_path.empty() ? "" : " to ", trace_path.c_str());
        trace.reset();
    }
    if (vcd) {
        if (vcd->close()) {
            std::printf("vboard: trace written to %s\n", vcd_path.c_str());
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
