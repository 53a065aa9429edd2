// rtcctl: set, read and compare the board's clocks over its serial port.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "client.hpp"
#include "failure.hpp"
#include "json_line.hpp"
#include "protocol.hpp"
#include "serial_port.hpp"

namespace {

using namespace rtcctl;
using namespace std::chrono;

constexpr const char* kDefaultPort = "/dev/ttyACM0";

// Reads are placed just before the middle of a host second, so a board within a few
// hundred milliseconds of the host shows a clean whole-second difference.
constexpr milliseconds kRtcPhase{450};
constexpr milliseconds kCounterPhase{550};

constexpr const char* kExitHelp = R"(Exit status:
  0  done
  1  the port failed: not a serial port, in use, or a read/write error
  2  bad command line
  3  no such port (see --port, RTCCTL_PORT)
  4  no permission to open the port (join the group 'dialout')
  5  no reply within the time-out
  6  a reply that is not what the command expects
  7  the board refused the request ("NG"); the refused text is shown
  8  a date the board cannot take (years 2000-2099, real days); nothing was sent
130  interrupted by Ctrl-C (watch ends with 0))";

// CLI11's own checks word a bad number as a range with a 300-digit bound; these say what
// is wanted. A number has one form: decimal digits, a minus sign only to be told it is out
// of range; no plus, blank, leading zero or hexadecimal.
CLI::Validator whole_number(const std::string& what, long long low, long long high,
                            const std::string& range) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const std::string_view digits = std::string_view(text).substr(text.starts_with('-'));
            const bool plain =
                !digits.empty() && digits.size() <= 12 && (digits == "0" || digits[0] != '0') &&
                std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
            if (!plain) {
                return fmt::format("\"{}\" is not a number: {} is a whole number, {}", text, what,
                                   range);
            }
            const long long v = std::stoll(text);
            if (v < low || v > high) return fmt::format("{} is {}, not {}", what, range, v);
            return {};
        },
        range);
}

struct Options {
    std::string port;
    int timeout_ms = 1000;
    bool json = false;
};

std::string host_text(WallTime t) {
    const auto s = floor<seconds>(t);
    const auto ms = duration_cast<milliseconds>(t - s).count();
    return fmt::format("{}.{:03}", format_date_text(from_sys(SysSeconds{s})), ms);
}

// Board minus host, in whole seconds, for a reading taken at `r.taken_at`.
long long difference(const Reading& r) {
    return (to_sys(r.value) - floor<seconds>(r.taken_at)).count();
}

long long board_count(const DateTime& t) {
    return (to_sys(t) - to_sys(DateTime{})).count();
}

// The first instant at `phase` into a host second that the line can still make.
WallTime next_phase(Client& c, milliseconds phase, std::size_t request_bytes) {
    const WallTime earliest = c.earliest_action(request_bytes);
    WallTime t = floor<seconds>(earliest) + phase;
    if (t < earliest) t += seconds{1};
    return t;
}

struct Pair {
    Reading rtc;
    Reading counter;
};

Pair read_both(Client& c) {
    const std::size_t n = request(kGetRtc).size();
    const WallTime at = next_phase(c, kRtcPhase, n);
    Reading rtc = c.read(Read::kRtc, at);
    WallTime at2 = floor<seconds>(at) + kCounterPhase;
    if (at2 < c.earliest_action(n)) at2 = c.earliest_action(n);
    Reading counter = c.read(Read::kCounter, at2);
    return {rtc, counter};
}

// One line of `show` and `watch`: each clock beside the host's time, and how far off it is.
std::string pair_line(const std::string& host, const Pair& p) {
    return json_line({{"host", host},
                      {"rtc", format_date_text(p.rtc.value)},
                      {"rtc_diff", difference(p.rtc)},
                      {"counter", format_date_text(p.counter.value)},
                      {"counter_diff", difference(p.counter)}});
}

// `key` names the clock; `key`_seconds is its reading as seconds since 2000/01/01 00:00:00
// (for the counter, its count itself).
void print_reading(const Options& o, const char* key, const Reading& r) {
    if (o.json) {
        JsonLine line;
        line[key] = format_date_text(r.value);
        line[std::string(key) + "_seconds"] = board_count(r.value);
        line["host"] = host_text(r.taken_at);
        fmt::print("{}", json_line(line));
    } else {
        fmt::print("{}\n", format_date_text(r.value));
    }
}

int cmd_show(Client& c, const Options& o) {
    const Pair p = read_both(c);
    if (o.json) {
        fmt::print("{}", pair_line(host_text(p.rtc.taken_at), p));
    } else {
        fmt::print("host UTC  {}\n", host_text(p.rtc.taken_at));
        fmt::print("RTC       {}  {:+} s\n", format_date_text(p.rtc.value), difference(p.rtc));
        fmt::print("counter   {}  {:+} s\n", format_date_text(p.counter.value),
                   difference(p.counter));
    }
    return 0;
}

int cmd_watch(Client& c, const Options& o, int count) {
    install_stop_handler();
    for (int i = 0; count == 0 || i < count; ++i) {
        Pair p;
        try {
            p = read_both(c);
        } catch (const Failure& f) {
            if (f.code == Exit::kInterrupted) return 0;
            throw;
        }
        const std::string host = host_text(p.rtc.taken_at);
        if (o.json) {
            fmt::print("{}", pair_line(host, p));
        } else {
            fmt::print("host {}  RTC {} ({:+} s)  counter {} ({:+} s)\n", host,
                       format_date_text(p.rtc.value), difference(p.rtc),
                       format_date_text(p.counter.value), difference(p.counter));
        }
        std::fflush(stdout);
        if (stop_requested()) return 0;
    }
    return 0;
}

// The date for `set`, checked before the port is even opened; nullopt for "now".
std::optional<DateTime> set_argument(const std::string& text) {
    if (text == "now") return std::nullopt;
    const auto t = parse_date_text(text);
    if (!t) {
        throw Failure(
            Exit::kUsage,
            fmt::format("\"{}\" is not a date: give 'YYYY/MM/DD hh:mm:ss' or 'now'", text));
    }
    if (auto problem = date_problem(*t)) {
        throw Failure(
            Exit::kDateRange,
            fmt::format("the board cannot take {}: {}; nothing was sent", text, *problem));
    }
    return t;
}

struct Landing {
    WallTime on;  // when the board is to act on the set
    DateTime t;   // the host's second then
};

// The next whole host second a set can land on: a set taken in the middle of a second
// would leave the board up to a second behind the host.
Landing next_whole_second(Client& c) {
    const std::size_t n = set_request(DateTime{}).size();
    const WallTime on = ceil<seconds>(c.earliest_action(n));
    const DateTime t = from_sys(SysSeconds{floor<seconds>(on)});
    if (auto problem = date_problem(t)) {
        throw Failure(Exit::kDateRange,
                      fmt::format("the host's clock reads {}, which the board cannot take: {}",
                                  format_date_text(t), *problem));
    }
    return {on, t};
}

int cmd_set(Client& c, const Options& o, std::optional<DateTime> when) {
    DateTime t;
    if (when) {
        t = *when;
        c.set(t);
    } else {
        const Landing now = next_whole_second(c);
        t = now.t;
        c.set(t, now.on);
    }
    if (o.json) {
        fmt::print("{}", json_line({{"set", format_date_text(t)}}));
    } else {
        fmt::print("RTC and counter set to {}\n", format_date_text(t));
    }
    return 0;
}

int cmd_sync(Client& c, const Options& o) {
    const std::size_t n = set_request(DateTime{}).size();
    const auto [on, t] = next_whole_second(c);
    c.set(t, on);
    if (o.json) {
        fmt::print("{}", json_line({{"synced", format_date_text(t)},
                                    {"sent", host_text(on - board_acts_after(n))}}));
    } else {
        fmt::print("board set to {} UTC on the host's second\n", format_date_text(t));
    }
    return 0;
}

// The request for `send`, checked before the port is opened.
Bytes send_argument(const std::string& text, bool escapes, bool no_nul) {
    Bytes req;
    if (escapes) {
        auto b = unescape(text);
        if (!b) throw Failure(Exit::kUsage, fmt::format("bad escape in \"{}\"", text));
        req = std::move(*b);
    } else {
        req.assign(text.begin(), text.end());
    }
    if (!no_nul) req.push_back(0);
    if (req.empty()) {
        throw Failure(Exit::kUsage,
                      "nothing to send: an empty TEXT with --no-nul puts no byte on the line, "
                      "and the board answers none");
    }
    if (req.size() > kMaxRequest) {
        throw Failure(Exit::kUsage,
                      fmt::format("the request is {} bytes{}; the board takes at most {} bytes a "
                                  "request and drops the rest, so nothing was sent",
                                  req.size(), no_nul ? "" : " with its 0 byte", kMaxRequest));
    }
    return req;
}

int cmd_send(Client& c, const Options& o, const Bytes& req) {
    const Bytes reply = c.send_raw(req);
    if (reply.empty()) {
        throw Failure(Exit::kNoReply,
                      fmt::format("no reply within {} ms to \"{}\"", o.timeout_ms, escape(req)));
    }
    if (reply.size() > kMaxReply) {
        throw Failure(
            Exit::kBadReply,
            fmt::format("more than {} bytes came back to \"{}\", and the board's "
                        "longest reply is {}: this is not the board answering "
                        "(another program on the port?)",
                        kMaxReply,
                        escape(std::span(req).first(std::min<std::size_t>(req.size(), 40))),
                        kMaxReply));
    }
    const std::string reply_text(reply.begin(), reply.end());
    if (o.json) {
        fmt::print("{}", json_line({{"reply", byte_string(reply_text)}, {"length", reply.size()}}));
    } else {
        fmt::print("{}\n", escape(reply));
    }
    if (reply_text.starts_with("NG : ")) {
        throw Failure(Exit::kRefused,
                      fmt::format("the board refused \"{}\": {}", escape(req), escape(reply)));
    }
    return 0;
}

constexpr const char* kCommands = "get, counter, show, set, sync, watch or send";

// The parser's own refusals as one line, like rtcctl's other errors, in the words of this
// program: a command it does not know, an argument a command does not take.
std::string usage_failure(const CLI::App* app, const CLI::Error& e) {
    std::string what = e.what();
    const auto subs = app->get_subcommands();
    const auto extras = app->remaining(true);
    const bool extra = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    const bool missing = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && subs.empty();
    if ((extra || missing) && !extras.empty()) {
        if (extras.front().starts_with('-')) {
            what = "unknown option " + extras.front();
        } else if (subs.empty()) {
            what = "unknown command " + extras.front() + "; the commands are " + kCommands;
        } else {
            what = subs.front()->get_name() + " takes no argument " + extras.front();
        }
    } else if (missing) {
        what = std::string("no command given; the commands are ") + kCommands;
    } else if (const auto at = what.find(": At Most 1 required"); at != std::string::npos) {
        what.replace(at, std::string::npos, " given more than once");
    }
    return "rtcctl: " + what + " (rtcctl --help lists them)\n";
}

}  // namespace

int main(int argc, char** argv) try {
    Options o;
    const char* env_port = std::getenv("RTCCTL_PORT");
    o.port = env_port && *env_port ? env_port : kDefaultPort;

    CLI::App app{"Set, read and compare the clocks of the RTC board over its serial port."};
    app.footer(kExitHelp);
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("rtcctl ") + RTCCTL_VERSION);
    app.failure_message(usage_failure);
    app.add_option("-p,--port", o.port, "serial port (default: $RTCCTL_PORT, else /dev/ttyACM0)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) {
                return text.empty() ? std::string("'' is no port: give its path (/dev/ttyACM0)")
                                    : std::string();
            },
            "PATH"));
    app.add_option("-t,--timeout", o.timeout_ms, "how long to wait for a reply, in ms")
        ->check(whole_number("the time-out", 1, 600000, "1 to 600000 ms"))
        ->capture_default_str();
    app.add_flag("--json", o.json, "print one JSON object per result, for scripts");

    auto* get = app.add_subcommand("get", "print the board's RTC date and time");
    auto* counter = app.add_subcommand("counter", "print the board's second counter as a date");
    auto* show = app.add_subcommand(
        "show", "print the RTC, the counter, the host's UTC time and their differences");
    std::string set_text;
    auto* set = app.add_subcommand("set", "set the RTC and the counter");
    // Checked after parsing, so that a missing date is said in the command's own words.
    auto* set_when_opt = set->add_option("when", set_text, "'YYYY/MM/DD hh:mm:ss' (UTC), or 'now'");
    auto* sync = app.add_subcommand(
        "sync", "set the board to the host's UTC time, landing exactly on a second");
    int watch_count = 0;
    auto* watch = app.add_subcommand(
        "watch", "print RTC, counter, host time and drift once a second (Ctrl-C ends)");
    watch->add_option("-n,--count", watch_count, "stop after this many lines (0: never)")
        ->check(whole_number("the count", 0, std::numeric_limits<int>::max(),
                             "0 (no end) or more lines"));
    std::string send_text;
    bool escapes = false, no_nul = false;
    auto* send = app.add_subcommand("send",
                                    "send TEXT and its 0 byte as one request, print "
                                    "the reply (non-printing bytes as \\0, \\xNN)");
    auto* send_text_opt = send->add_option("text", send_text, "the request");
    send->add_flag("-e,--escapes", escapes, "read \\0 \\n \\r \\t \\\\ \\xNN in TEXT");
    send->add_flag("--no-nul", no_nul, "do not add the 0 byte after TEXT");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : static_cast<int>(Exit::kUsage);
    }

    try {
        if (*set && set_when_opt->count() == 0) {
            throw Failure(Exit::kUsage,
                          "set needs a date or now: set 'YYYY/MM/DD hh:mm:ss' (UTC), or set now");
        }
        if (*send && send_text_opt->count() == 0) {
            throw Failure(Exit::kUsage, "send needs the TEXT to send");
        }
        std::optional<DateTime> set_when;
        if (*set) set_when = set_argument(set_text);
        Bytes send_request;
        if (*send) send_request = send_argument(send_text, escapes, no_nul);
        SerialPort port(o.port);
        Client client(port, milliseconds{o.timeout_ms});
        if (*get) {
            print_reading(o, "rtc", client.read(Read::kRtc));
        } else if (*counter) {
            print_reading(o, "counter", client.read(Read::kCounter));
        } else if (*show) {
            return cmd_show(client, o);
        } else if (*set) {
            return cmd_set(client, o, set_when);
        } else if (*sync) {
            return cmd_sync(client, o);
        } else if (*watch) {
            return cmd_watch(client, o, watch_count);
        } else if (*send) {
            return cmd_send(client, o, send_request);
        }
        return 0;
    } catch (const Failure& f) {
        if (o.json)
            fmt::print("{}", json_line({{"error", byte_string(f.what())},
                                        {"exit", static_cast<int>(f.code)}}));
        fmt::print(stderr, "rtcctl: {}\n", f.what());
        return static_cast<int>(f.code);
    }
} catch (const std::exception& e) {
    // Whatever the code above did not expect (out of memory, a failed output stream) ends
    // the program with its reason, not in std::terminate.
    std::fprintf(stderr, "rtcctl: %s\n", e.what());
    return 1;
}
