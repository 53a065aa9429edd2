// vboard: the firmware running on the virtual board, in real time or as fast as it goes.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "board.hpp"
#include "board_cpu.hpp"
#include "led_view.hpp"
#include "pty_bridge.hpp"
#include "vcd.hpp"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

}  // namespace

int main(int argc, char** argv) try {
    CLI::App app{"The firmware on a virtual STM32F446RE board"};
    double run_seconds = 0;
    std::string speed = "realtime";
    bool no_crystal = false;
    bool quiet_warnings = false;
    std::string vcd_path;
    app.add_option("--for", run_seconds, "Run this many seconds of board time, then exit")
        ->check(CLI::PositiveNumber);
    app.add_option("--speed", speed,
                   "realtime: board time follows the wall clock; max: as fast as possible")
        ->check(CLI::IsMember({"realtime", "max"}));
    app.add_flag("--no-crystal", no_crystal, "The 32.768 kHz crystal never starts");
    app.add_flag("--quiet-warnings", quiet_warnings, "Do not print board warnings as they happen");
    app.add_option("--vcd", vcd_path, "Write a VCD trace (board time) of PA5 and the serial lines")
        ->type_name("FILE");
    std::string pty_link;
    app.add_option("--pty-link", pty_link, "Also make PATH a symlink to USART2's pseudo-terminal")
        ->type_name("PATH");
    std::string cpu_kind = "native";
    app.add_option("--cpu", cpu_kind,
                   "native: the sources built for the host; emu: the chip image, emulated")
        ->check(CLI::IsMember({"native", "emu"}));
    std::string elf_path = VBOARD_DEFAULT_ELF;
    auto* elf_opt = app.add_option("--elf", elf_path, "The chip image that --cpu emu runs")
                        ->type_name("PATH")
                        ->default_str(VBOARD_DEFAULT_ELF);
    CLI11_PARSE(app, argc, argv);
    if (elf_opt->count() > 0 && cpu_kind != "emu") {
        std::fprintf(stderr, "vboard: --elf runs a chip image: add --cpu emu\n");
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    sim::BoardConfig config;
    config.lse_crystal = !no_crystal;
    sim::Board board(config);
    vboard::LedView led(board, stdout, isatty(fileno(stdout)) != 0);
    std::unique_ptr<sim::VcdWriter> vcd;
    if (!vcd_path.empty()) {
        vcd = std::make_unique<sim::VcdWriter>(board, vcd_path);
        if (!vcd->ok()) {
            std::fprintf(stderr, "vboard: cannot write %s\n", vcd_path.c_str());
            return 1;
        }
    }

    board.on_notice([&led](sim::Time t, const std::string& text) {
        led.make_room();
        std::printf("[%s] %s\n", sim::format_time(t).c_str(), text.c_str());
        std::fflush(stdout);
    });
    if (!quiet_warnings) {
        board.on_warning([&led](const sim::Warning& w) {
            led.make_room();
            std::fprintf(stderr, "[%s] board warning: %s\n", sim::format_time(w.time).c_str(),
                         w.text.c_str());
        });
    }

    std::unique_ptr<vboard::BoardCpu> core;
    if (cpu_kind == "emu") {
        std::string error;
        core = vboard::make_emu_cpu(board, elf_path, error);
        if (!core) {
            std::fprintf(stderr, "vboard: %s\n", error.c_str());
            return 1;
        }
    } else {
        core = vboard::make_native_cpu(board);
    }
    vboard::BoardCpu& cpu = *core;
    vboard::PtyBridge pty(board);
    if (std::string error; !pty.open(error) || (!pty_link.empty() && !pty.link(pty_link, error))) {
        std::fprintf(stderr, "vboard: %s\n", error.c_str());
        return 1;
    }
    bool pty_announced = false;
    std::printf("vboard: STM32F446RE, HSI 16 MHz, LSE %s; speed %s%s\n",
                no_crystal ? "absent" : "32.768 kHz crystal", speed.c_str(),
                run_seconds > 0 ? (", for " + std::to_string(run_seconds) + " s").c_str() : "");
    std::printf("vboard: %s\n", cpu.description().c_str());
    std::fflush(stdout);

    const sim::Time end = run_seconds > 0 ? static_cast<sim::Time>(run_seconds * 1e12) : 0;
    // Real time: short slices keep the pty and the indicator lively. Full speed: longer
    // ones, since each slice costs a hand-over between the two threads.
    const sim::Time slice = speed == "realtime" ? 5 * sim::ms : 50 * sim::ms;
    const auto wall0 = std::chrono::steady_clock::now();
    const sim::Time board0 = board.now();
    bool reported_halt = false;
    constexpr sim::Time kRedraw = 100 * sim::ms;  // the indicator's clock, in place
    sim::Time next_redraw = board.now();
    while (!g_stop) {
        sim::Time next = board.now() + slice;
        if (end != 0 && next > end) next = end;
        pty.pump();
        cpu.run_until(next);
        // Announced once the firmware listens, so that what a client sends is heard.
        if (!pty_announced && board.usart2.listening()) {
            pty_announced = true;
            led.make_room();
            std::printf("USART2: %s\n", pty.path().c_str());
            const std::string port = pty_link.empty() ? pty.path() : pty_link;
            std::printf("Try:    rtcctl --port %s sync && rtcctl --port %s show\n", port.c_str(),
                        port.c_str());
            std::printf("   or:  picocom -b 115200 %s\n", port.c_str());
            std::fflush(stdout);
        }
        if (cpu.halted() && !reported_halt) {
            reported_halt = true;
            led.make_room();
            std::printf(
                "[%s] the firmware has stopped in %s; the board keeps running (Ctrl-C to quit)\n",
                sim::format_time(cpu.trap()->time).c_str(), cpu.trap()->handler.c_str());
            std::fflush(stdout);
        }
        if (board.now() >= next_redraw) {
            led.refresh();
            next_redraw = board.now() + kRedraw;
        }
        if (end != 0 && board.now() >= end) break;
        if (speed == "realtime") {
            const auto due = wall0 + std::chrono::nanoseconds((board.now() - board0) / sim::ns);
            std::this_thread::sleep_until(due);
        }
    }
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    led.finish();
    if (vcd) {
        vcd->close();
        std::printf("vboard: trace written to %s\n", vcd_path.c_str());
    }
    std::printf("vboard: stopped at board time %s after %.3f s of host time (%zu board warnings)\n",
                sim::format_time(board.now()).c_str(), wall_s, board.warnings().size());
    cpu.summary(stdout);
    return 0;
} catch (const std::exception& e) {
    // Whatever the code above did not expect (out of memory, a failed output stream) ends
    // the program with its reason, not in std::terminate.
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
}
