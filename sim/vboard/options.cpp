/*
 * Turns the text of command-line option values into speeds, times and faults, and names the fault
 * kinds. Numeric text goes through one strict decimal check, and each parser then applies its own
 * limits. A refusal comes back as an empty optional; parsers that take `error` fill it only then,
 * while parse_board_seconds leaves the wording to its caller.
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace vboard {

namespace {

// A plain decimal: digits with at most one point, nothing else (no sign, exponent, inf).
std::optional<double> decimal(const std::string& text) {
    if (text.empty() || text == ".") return std::nullopt;
    int points = 0;
    for (char c : text) {
        if (c == '.') {
            if (++points > 1) return std::nullopt;
        } else if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            // The cast matters: isdigit is undefined for a negative char, which a non-ASCII byte
            // can be.
            return std::nullopt;
        }
    }
    double v = 0;
    // from_chars ignores the locale, so the point is the separator everywhere. A value too large
    // for a double comes back as an error in `ec`.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

std::string shown(const std::string& text) {
    const bool blank = text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
                           return std::isspace(static_cast<unsigned char>(c)) != 0;
                       });
    return blank ? "'" + text + "'" : text;
}

std::optional<double> parse_speed(const std::string& text, std::string& error) {
    if (text == "realtime") return 1.0;
    if (text == "max") return 0.0;
    std::string number = text;
    // Only one suffix is dropped: "2x" gives 2, while "2xx" keeps an x and "x" leaves nothing, so
    // decimal() refuses both.
    if (!number.empty() && (number.back() == 'x' || number.back() == 'X')) number.pop_back();
    const auto v = decimal(number);
    // A typed 0 is refused here, so a result of 0 can only mean "max".
    if (!v || *v < 0.001 || *v > 10000) {
        error = "--speed " + shown(text) + ": the accepted forms are " + kSpeedForms;
        return std::nullopt;
    }
    return *v;
}

const char* fault_name(FaultKind kind) {
    switch (kind) {
        case FaultKind::framing:
            return "framing";
        case FaultKind::noise:
            return "noise";
        case FaultKind::overrun:
            return "overrun";
    }
    return "?";
}

std::optional<sim::Time> parse_board_seconds(const std::string& text, double max_seconds) {
    const auto v = decimal(text);
    if (!v || *v > max_seconds) return std::nullopt;
    // Rounds to the nearest tick, since a decimal fraction is rarely exact in a double and
    // truncation could lose one. "2.5" becomes 2500000000000.
    return static_cast<sim::Time>(std::llround(*v * 1e12));
}

std::optional<sim::Time> parse_timescale(const std::string& text, std::string& error) {
    static const struct {
        const char* text;
        sim::Time unit;
    } kUnits[] = {{"1ns", sim::ns}, {"10ns", 10 * sim::ns}, {"100ns", 100 * sim::ns},
                  {"1us", sim::us}, {"10us", 10 * sim::us}, {"100us", 100 * sim::us},
                  {"1ms", sim::ms}};
    for (const auto& u : kUnits) {
        // The whole text must match, case included: "1 ns" and "1NS" are refused.
        if (text == u.text) return u.unit;
    }
    error = "--vcd-timescale " + shown(text) + ": the accepted forms are " + kTimescaleForms;
    return std::nullopt;
}

std::optional<Injection> parse_injection(const std::string& text, std::string& error) {
    const auto refuse = [&]() -> std::optional<Injection> {
        error = "--inject " + shown(text) + ": the accepted form is " + kInjectForms;
        return std::nullopt;
    };
    const auto at = text.find('@');
    if (at == std::string::npos) return refuse();
    const std::string kind = text.substr(0, at);
    Injection inj{FaultKind::framing, 0};
    if (kind == "framing") {
        inj.kind = FaultKind::framing;
    } else if (kind == "noise") {
        inj.kind = FaultKind::noise;
    } else if (kind == "overrun") {
        inj.kind = FaultKind::overrun;
    } else {
        return refuse();
    }
    // Board time has about 200 days of range; a year is refused with the rest.
    const auto t = parse_board_seconds(text.substr(at + 1), 1e7);
    if (!t) return refuse();
    inj.at = *t;
    return inj;
}

}  // namespace vboard
