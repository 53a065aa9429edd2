/*
 * Turns argv into a CommandLine in two passes. CLI11 first checks the form of the options and
 * stores many values as plain text; parse_command_line then refuses combinations that make no
 * sense and converts those texts with the project's own parsers. Each refusal is one line on
 * stderr and exit status 2, while --help gives 0. An empty result tells the caller to go on, and
 * the output structure is written in that case alone.
 */
#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "console.hpp"

namespace vboard {

// Accepts plain decimal digits without sign, spaces or leading zeros: "0" and "8080" pass, "080"
// and "+80" do not. CLI11 takes an empty string from the validator as success and anything else as
// the error text.
CLI::Validator port_number() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The limit of five characters also bounds the number at 99999, so std::stoi below
            // cannot overflow. The cast matters because std::isdigit is undefined for negative
            // char values.
            const bool digits = !text.empty() && text.size() <= 5 &&
                                (text == "0" || text[0] != '0') &&
                                std::all_of(text.begin(), text.end(), [](char c) {
                                    return std::isdigit(static_cast<unsigned char>(c)) != 0;
                                });
            // "70000" passes the digit test and is turned away here by value.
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
    // The check sees the raw text before CLI11 converts it to an int, so a form the conversion
    // might accept, such as a leading zero, is still refused.
    return app.add_option(name, port, description)->type_name("PORT")->check(port_number());
}

// Rewords two of CLI11's messages by searching for their English wording, and passes others
// through as they are. If the library changes that wording, the search finds nothing and its own
// text is shown, so compare these strings when updating it.
std::string one_line_failure(const CLI::App* /*app*/, const CLI::Error& e) {
    std::string what = e.what();
    // The parser counts the values of every occurrence; what matters is the repetition.
    if (const auto at = what.find(": At Most 1 required"); at != std::string::npos) {
        what.replace(at, std::string::npos, ": given more than once; the accepted form is once");
    }
    // Here the message starts with the flag's name without dashes: "no-crystal was given a
    // disallowed flag override" becomes "--no-crystal takes no value; ...".
    if (const auto at = what.find(" was given a disallowed flag override");
        at != std::string::npos) {
        what = "--" + what.substr(0, at) + " takes no value; the accepted form is the flag alone";
    }
    return "vboard: " + what + " (vboard --help lists the options)\n";
}

// CLI11 keeps references to the members, so this object has to outlive the parse. With neither
// flag given both members keep their initial values, and the choice is left to wanted().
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

// Returns the exit status so that a check can report and leave in one statement, `return
// refuse(...)`.
int refuse(const std::string& text) {
    std::fprintf(stderr, "vboard: %s\n", text.c_str());
    return 2;
}

// %g keeps six significant digits and drops trailing zeros: two and a half seconds gives "2.5 s",
// while a million gives "1e+06 s". Fit for messages, not for reading back.
std::string seconds_text(sim::Time t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(t) / static_cast<double>(sim::sec));
    return buf;
}

// Returns the exit status when the program should end now, or nothing when it should run. Note
// that 0 is a status too (--help), so callers must test whether a value is present, not whether it
// is zero.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine& out) {
    // Options copy these defaults at the moment they are added, so the setting below has to come
    // before the first add_flag, including those made by the GDB and console groups.
    CLI::App app{"The firmware on a virtual STM32F446RE board"};
    // A flag is given or not: `--no-crystal=0` would be a second way to leave it out.
    app.option_defaults()->disable_flag_override();
    // Kept as text so that a refusal can quote exactly what the user typed.
    std::string for_text;
    std::string speed_text = "realtime";
    bool no_crystal = false;
    bool quiet_warnings = false;
    std::string vcd_path;
    // The option pointers are kept for count(), which separates an option that was not given from
    // one given with an empty or default value.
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
    // Being a vector is what makes the option repeatable; a second --for, by contrast, is a usage
    // error.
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
    // -1 means not given, since 0 is a valid request for any free port.
    int tcp_port = -1;
    add_port_option(app, "--tcp", tcp_port,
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
    // The value may be left out, so an empty trace_text does not tell a bare option from an absent
    // one; count() does, and it is passed on as trace_given.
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
    add_port_option(app, "--web", web_port,
                    "Serve the board's page and its channel on http://127.0.0.1:PORT/ "
                    "(0: any free port, printed)");
    GdbOptions gdb_options;
    gdb_options.add_to(app);
    ConsoleOptions console_options;
    console_options.add_to(app);
    app.failure_message(one_line_failure);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is no error; every usage error exits with 2, as the values checked below.
        return app.exit(e) == 0 ? 0 : 2;
    }

    if (tcp_port >= 0 && !pty_link.empty()) {
        return refuse("--pty-link names a pseudo-terminal, which --tcp replaces: give one of them");
    }
    // Tests whether the option was given, not its value: elf_path holds the default path anyway,
    // and spelling out that same path without --cpu emu is refused too.
    if (elf_opt->count() > 0 && cpu_kind != "emu") {
        return refuse("--elf runs a chip image: add --cpu emu");
    }
    if (const std::string p = gdb_options.problem(cpu_kind); !p.empty()) return refuse(p);
    if (!trace_path.empty() && trace_opt->count() == 0) {
        return refuse("--trace-file writes the register trace: add --trace-registers");
    }
    std::string error;
    // The returned bool is the answer, not a sign of success. A failure shows as text in `error`,
    // which must therefore be empty before the call.
    const bool console_wanted = console_options.wanted(error);
    if (!error.empty()) return refuse(error);
    // 0 stands for a run without a set end, which is why an explicit --for 0 is refused below.
    sim::Time end = 0;
    // A value given empty is refused like any other, never taken as "not given".
    for (const auto* opt : {vcd_opt, link_opt}) {
        if (opt->count() > 0 && opt->as<std::string>().empty()) {
            return refuse(opt->get_name() + " '': the accepted form is a path");
        }
    }
    if (for_opt->count() > 0) {
        const auto t = parse_board_seconds(for_text, 1e7);
        if (!t || *t == 0) {
            return refuse("--for " + shown(for_text) +
                          ": the accepted form is a number of board seconds above 0 (60, 2.5)");
        }
        end = *t;
    }
    sim::Time timescale = sim::ns;
    if (timescale_opt->count() > 0) {
        if (vcd_opt->count() == 0)
            return refuse("--vcd-timescale is the unit of a trace: add --vcd FILE");
        const auto unit = parse_timescale(timescale_text, error);
        if (!unit) return refuse(error);
        timescale = *unit;
    }
    // Has to come before the --lag-report check, which needs the speed: 0 is the unpaced one,
    // where board time has no wall clock to fall behind.
    const auto speed = parse_speed(speed_text, error);
    if (!speed) return refuse(error);
    std::optional<sim::Time> lag_report;
    if (lag_opt->count() > 0) {
        // Milliseconds, read with the board-seconds parser: 1 ms of wall time is 1e9 ps.
        lag_report = parse_board_seconds(lag_text, 1e6);
        if (!lag_report || *lag_report == 0 || *speed == 0) {
            return refuse("--lag-report " + shown(lag_text) +
                          ": the accepted form is a number of milliseconds above 0 (2, 0.5), "
                          "at a paced speed");
        }
    }
    std::vector<Injection> injections;
    // Stops at the first bad text, so once the loop is through, injections[i] belongs to
    // inject_texts[i]. The warning further down relies on the matching index.
    for (const auto& text : inject_texts) {
        const auto inj = parse_injection(text, error);
        if (!inj) return refuse(error);
        injections.push_back(*inj);
    }
    sim::BoardConfig config;
    config.lse_crystal = !no_crystal;
    if (lse_opt->count() > 0) {
        if (no_crystal) return refuse("--lse-start starts a crystal that --no-crystal leaves out");
        const auto t = parse_board_seconds(lse_text, 3600);
        // Unlike --for, 0 is a valid value here. Without the option config.lse_startup keeps the
        // default from BoardConfig.
        if (!t) {
            return refuse("--lse-start " + shown(lse_text) +
                          ": the accepted form is a number of board seconds from 0 to 3600 (6.5)");
        }
        config.lse_startup = *t;
    }

    // A warning and not a refusal, as the run itself is still valid. With --for 10, an injection
    // at 12 s is reported and one at exactly 10 s is not; without --for nothing is checked.
    for (std::size_t i = 0; i < injections.size(); ++i) {
        if (end > 0 && injections[i].at > end) {
            std::fprintf(stderr,
                         "vboard: --inject %s comes after the run ends (--for %s): it will not "
                         "happen\n",
                         inject_texts[i].c_str(), seconds_text(end).c_str());
        }
    }

    // Filled as a local and moved out last, so `out` is untouched on every early return above. A
    // new option needs its line here as well, or its value is lost.
    CommandLine c;
    c.end = end;
    c.speed = *speed;
    c.speed_text = speed_text;
    c.config = config;
    c.lse_given = lse_opt->count() > 0;
    c.quiet_warnings = quiet_warnings;
    c.exit_on_fault = exit_on_fault;
    c.vcd_path = vcd_path;
    c.timescale = timescale;
    c.pty_link = pty_link;
    c.tcp_port = tcp_port;
    c.cpu_kind = cpu_kind;
    c.elf_path = elf_path;
    c.elf_given = elf_opt->count() > 0;
    c.trace_given = trace_opt->count() > 0;
    c.trace_text = trace_text;
    c.trace_path = trace_path;
    c.web_port = web_port;
    c.gdb = gdb_options;
    c.console_wanted = console_wanted;
    c.lag_report = lag_report;
    c.injections = injections;
    out = std::move(c);
    return std::nullopt;
}

}  // namespace vboard
