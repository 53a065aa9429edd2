// vboard's command line: what each option says, checked against the others. The option
// parser's header is heavy, and this file alone includes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "gdb_link.hpp"
#include "options.hpp"
#include "time.hpp"

namespace vboard {

struct CommandLine {
    sim::Time end = 0;   // board time to stop at; 0: run until stopped
    double speed = 1.0;  // board seconds per wall second; 0: as fast as the host goes
    std::string speed_text;
    sim::BoardConfig config;
    bool lse_given = false;  // --lse-start
    bool quiet_warnings = false;
    bool exit_on_fault = false;
    std::string vcd_path;
    sim::Time timescale = sim::ns;
    std::string pty_link;
    int tcp_port = -1;  // none: a pseudo-terminal
    std::string cpu_kind;
    std::string elf_path;
    bool elf_given = false;    // --elf
    bool trace_given = false;  // --trace-registers
    std::string trace_text;
    std::string trace_path;
    int web_port = -1;  // none
    GdbOptions gdb;
    bool console_wanted = false;
    std::optional<sim::Time> lag_report;
    std::vector<Injection> injections;
};

// Reads the command line into `out`. An exit status where vboard ends here: 0 after
// --help, 2 after a refusal, which it has printed.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine& out);

// A refusal of vboard's: one line on stderr; returns the exit status, 2.
int refuse(const std::string& text);

// Board time as a refusal or a notice shows it: "2.5 s".
std::string seconds_text(sim::Time t);

}  // namespace vboard
