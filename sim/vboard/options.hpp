// vboard's option values that are more than a number: the speed, and faults put on the
// line by hand. Each parser says what it accepts when it refuses.
#pragma once

#include <optional>
#include <string>

#include "time.hpp"

// The parser's types by name only: its header is heavy, and main.cpp alone defines what
// uses it.
namespace CLI {
class App;
class Error;
class Validator;
}  // namespace CLI

namespace vboard {

// Board seconds per wall second; 0 for "max".
std::optional<double> parse_speed(const std::string& text, std::string& error);
inline constexpr const char* kSpeedForms =
    "realtime, max, or a factor of board time to wall time from 0.001 to 10000 (10, 0.5, 2x)";

enum class FaultKind { framing, noise, overrun };
const char* fault_name(FaultKind kind);

struct Injection {
    FaultKind kind;
    sim::Time at;
};
std::optional<Injection> parse_injection(const std::string& text, std::string& error);
inline constexpr const char* kInjectForms =
    "KIND@SECONDS with KIND framing, noise or overrun and SECONDS the board time (framing@2.5)";

// Board seconds: a plain decimal number from 0 to `max_seconds`.
std::optional<sim::Time> parse_board_seconds(const std::string& text, double max_seconds);

// The VCD's time unit: 1, 10 or 100 of ns, us or ms.
std::optional<sim::Time> parse_timescale(const std::string& text, std::string& error);
inline constexpr const char* kTimescaleForms = "1ns, 10ns, 100ns, 1us, 10us, 100us or 1ms";

// An option's value as a refusal shows it: quoted when it is empty or has blanks in it,
// so that `--for ''` and `--for ' 5'` read as what was given.
std::string shown(const std::string& text);

// A TCP port in its one form: decimal digits, no sign, no leading zero, 0 to 65535
// (0 asks for any free port).
CLI::Validator port_number();

// The option parser's own refusals (an unknown option, a missing value) as one line like
// every other refusal, pointing at --help; exit status 2 is main's.
std::string one_line_failure(const CLI::App* app, const CLI::Error& e);

}  // namespace vboard
