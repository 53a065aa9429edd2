// Figures of the chip image under the emulated core: instructions per interrupt, per
// main-loop pass and per command, the longest stretch with interrupts masked, the line's
// timing in board time, and how fast the emulated board runs on this host.
//
//   bench_emu [--tsv FILE] [--quick] [firmware.elf]
//
// Instruction counts are exact: the emulator counts every instruction it executes, and a
// run is repeatable to the instruction. Host-time figures are medians of several runs.
// --tsv writes one figure a line (key, value, kind, unit, label, note) for bench.py;
// --quick runs each host-time figure once.
#include <cstdio>
#include <exception>
#include <string>

#include "emu_bench.hpp"

using namespace emu_bench;

int main(int argc, char** argv) {
    std::string elf = FIRMWARE_ELF;
    std::string tsv;
    bool stack_only = false;
    std::string spans_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tsv" && i + 1 < argc) {
            tsv = argv[++i];
        } else if (a == "--quick") {
            host_runs = long_host_runs = 1;
        } else if (a == "--host-instructions" && i + 1 < argc) {
            spans_path = argv[++i];
        } else if (a == "--stack") {
            stack_only = true;
        } else if (!a.empty() && a[0] != '-') {
            elf = a;
        } else {
            std::fprintf(stderr,
                         "usage: bench_emu [--tsv FILE] [--quick] [--stack] "
                         "[--host-instructions FILE] [firmware.elf]\n");
            return 2;
        }
    }
    try {
        if (!spans_path.empty()) {
            host_instruction_spans(elf, spans_path);
            return 0;
        }
        const Names names(elf);
        if (!stack_only) {
            Chip chip(elf);
            interrupt_figures(chip);
            command_figures(chip);
            silence_figures(chip);
            // Before the calendar calls, which the bench makes below the main loop's stack.
            put("stack_high_water_painted_bytes", chip.stack_high_water(), "count", "B",
                "stack high-water, painted RAM (start-up, the commands, the echoes above)",
                "deepest word below _estack written since reset");
            calendar_figures(chip);
            masked_figures(chip, names);
            if (!chip.board.warnings().empty()) {
                put_text("board_warnings", "board warnings", chip.board.warnings_text());
            }
        }
        {
            const Timing t = timing(elf);
            const Worst c = worst_in_command(elf, t);
            put("stack_high_water_printf_bytes", c.high_water, "count", "B",
                "stack high-water, painted RAM: RTC C01's reply in printf, a framing error, the "
                "wake-up inside its USART2 handler",
                std::to_string(c.nested) + " of " + std::to_string(c.runs) +
                    " runs took the wake-up inside the USART2 handler");
            const Worst w = worst_stack(elf, t);
            put("stack_high_water_nested_bytes", w.high_water, "count", "B",
                "stack high-water, painted RAM: 2048 bytes, a framing error, SysTick > "
                "USART2 > RTC wake-up nested",
                std::to_string(w.nested) + " of " + std::to_string(w.runs) +
                    " runs nested all three, the wake-up swept across the USART2 handler");
        }
        if (!stack_only) {
            speed_figures(elf);
            echo_speed_figures(elf);
            engine_figures();
        }
        if (!tsv.empty()) write_tsv(tsv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_emu: %s\n", e.what());
        return 1;
    }
    std::size_t w = 0;
    for (const Figure& f : figures) w = std::max(w, f.label.size());
    std::printf("Emulated Cortex-M4 on the board, image %s\n\n", elf.c_str());
    for (const Figure& f : figures) {
        std::printf("  %-*s  %s\n", static_cast<int>(w), f.label.c_str(), shown(f).c_str());
    }
    return 0;
}
