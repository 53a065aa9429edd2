// board_speed: how many board seconds the virtual board runs per host second at
// `--speed max`, with the firmware idle and under back-to-back requests on its pty.
//
//   board_speed VBOARD [--traffic] [--for SECONDS] [--runs N] [--key NAME]
//               [--slowdown N] [-- VBOARD OPTIONS...]
//
// Each run starts VBOARD --speed max --for SECONDS and takes the figure from the board's own
// closing line (board time over host time of its main loop). With --traffic, a peer opens
// the pty as soon as it is announced and sends requests one after another, each the moment
// the previous reply is complete, and checks every reply. Prints one line of JSON with the
// median and every run.
//
// A board that stops answering is reported within kReplyLimit of wall time. VBOARD may be a
// wrapper that runs vboard many times slower (valgrind): --slowdown says how many, and the
// limits on the pty's announcement and on each reply grow as much.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Request {
    std::string text;
    std::string reply_prefix;  // what the reply starts with
    std::size_t reply_length;
};

// A read of each clock and an echo: the replies' lengths are fixed by the protocol.
const std::vector<Request> kRequests = {
    {std::string("RTC C01", 7), "OK : RTC C01 : 20", 34},
    {std::string("RTC C02", 7), "OK : RTC C02 : ", 34},
    {std::string("echo this line, board", 21), "echo this line, board", 21},
};

using Millis = std::chrono::duration<double, std::milli>;

constexpr Millis kReplyLimit{2000};
constexpr Millis kStartLimit{20000};

// Wall-clock limits for a board `slowdown` times slower than vboard itself.
struct Limits {
    Millis reply;
    Millis start;
    explicit Limits(double slowdown)
        : reply(kReplyLimit * slowdown), start(kStartLimit * slowdown) {}
};

// "2 s", "2.5 s": a limit as the messages give it.
std::string seconds_text(Millis limit) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", limit.count() / 1000);
    return buf;
}

// The board of the run under way: a failed run does not leave it behind, still running
// (one that stopped answering might never end by itself).
pid_t g_board = -1;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "board_speed: %s\n", what.c_str());
    if (g_board > 0) kill(g_board, SIGTERM);
    std::exit(1);
}

// The text between `before` and the end of its line, if the log has such a line.
std::optional<std::string> after(const std::string& log, const std::string& before) {
    const std::size_t at = log.find(before);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + before.size();
    const std::size_t end = log.find('\n', from);
    if (end == std::string::npos) return std::nullopt;
    return log.substr(from, end - from);
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // its stdout and stderr
};

Child spawn(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) fail("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    return Child{pid, fds[0]};
}

// Reads what the child has written so far into `log`; false at its end.
bool drain(int fd, std::string& log) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    log.append(buf, static_cast<std::size_t>(n));
    return true;
}

int open_port(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

// Requests back to back until the board goes away. Returns the number of replies.
std::uint64_t traffic(int port, Child& child, std::string& log, const Limits& limits) {
    std::uint64_t replies = 0;
    for (std::size_t i = 0;; ++i) {
        const Request& r = kRequests[i % kRequests.size()];
        if (write(port, r.text.data(), r.text.size()) != static_cast<ssize_t>(r.text.size())) {
            return replies;  // the board has closed its end
        }
        std::string reply;
        const auto limit =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.reply);
        while (reply.size() < r.reply_length) {
            pollfd p[2] = {{port, POLLIN, 0}, {child.out, POLLIN, 0}};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                                  limit - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                fail("no complete reply to \"" + r.text + "\" within " +
                     seconds_text(limits.reply) + " (wall clock" +
                     (limits.reply == kReplyLimit
                          ? std::string("; --slowdown for a board run under a slow wrapper")
                          : "") +
                     "); got \"" + reply + "\"");
            }
            if (poll(p, 2, static_cast<int>(left)) < 0) fail("poll failed");
            if (p[1].revents != 0 && !drain(child.out, log)) return replies;
            if (p[0].revents & POLLIN) {
                char buf[256];
                const ssize_t n =
                    read(port, buf, std::min(sizeof buf, r.reply_length - reply.size()));
                if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
            } else if (p[0].revents & (POLLHUP | POLLERR)) {
                return replies;
            }
        }
        if (reply.compare(0, r.reply_prefix.size(), r.reply_prefix) != 0) {
            fail("reply to \"" + r.text + "\" was \"" + reply + "\"");
        }
        ++replies;
    }
}

struct Run {
    double speed;
    std::uint64_t replies;
};

Run run_once(const std::string& vboard, double seconds, bool with_traffic,
             const std::vector<std::string>& extra, const Limits& limits) {
    std::vector<std::string> argv = {
        vboard, "--speed", "max", "--for", std::to_string(seconds), "--quiet-warnings"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child child = spawn(argv);
    g_board = child.pid;
    std::string log;
    std::uint64_t replies = 0;
    if (with_traffic) {
        const auto limit =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.start);
        std::optional<std::string> path;
        while (!(path = after(log, "USART2: "))) {
            if (std::chrono::steady_clock::now() > limit)
                fail("no pty announced within " + seconds_text(limits.start) + "; vboard said:\n" +
                     log);
            pollfd p{child.out, POLLIN, 0};
            poll(&p, 1, 100);
            if (p.revents != 0 && !drain(child.out, log))
                fail("vboard ended before its pty was announced:\n" + log);
        }
        const int port = open_port(*path);
        replies = traffic(port, child, log, limits);
        close(port);
    }
    while (drain(child.out, log)) {
    }
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    g_board = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("vboard failed:\n" + log);
    const auto closing = after(log, "stopped at board time ");
    if (!closing) fail("no closing line from vboard:\n" + log);
    // "600.000000 s after 0.156 s of host time (0 board warnings)"
    char* end = nullptr;
    const double board_s = std::strtod(closing->c_str(), &end);
    const std::size_t host_at = closing->find(" s after ");
    if (end == closing->c_str() || host_at == std::string::npos)
        fail("cannot read the closing line: " + *closing);
    const double host_s = std::strtod(closing->c_str() + host_at + 9, nullptr);
    if (host_s <= 0) fail("vboard reports no host time: " + *closing);
    if (with_traffic && replies == 0)
        fail("no request was answered before vboard stopped at board time " + *closing +
             "; give it more board time (--for)");
    return Run{board_s / host_s, replies};
}

}  // namespace

int main(int argc, char** argv) try {
    CLI::App app{
        "How many board seconds vboard runs per host second at --speed max: each run starts "
        "VBOARD --speed max --for SECONDS and reads the board's closing line; prints one line "
        "of JSON with the median and every run."};
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("board_speed: ") + e.what() +
               " (board_speed --help lists the options)\n";
    });
    std::string vboard;
    bool with_traffic = false;
    double seconds = 600;
    int runs = 3;
    std::string key;
    double slowdown = 1;
    std::vector<std::string> extra;
    app.add_option("vboard", vboard, "the vboard program to measure")
        ->required()
        ->type_name("VBOARD");
    app.add_flag("--traffic", with_traffic,
                 "send requests over the pty back to back, each as the previous reply is in, "
                 "and check every reply");
    app.add_option("--for", seconds, "board seconds per run")
        ->capture_default_str()
        ->check(CLI::PositiveNumber)
        ->type_name("SECONDS");
    app.add_option("--runs", runs, "how many runs; the median is the figure")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000))
        ->type_name("N");
    app.add_option("--key", key,
                   "the JSON key of the median (default native_board_speed_idle, or _traffic)")
        ->type_name("NAME");
    app.add_option("--slowdown", slowdown,
                   "VBOARD runs about N times slower than vboard itself (a wrapper such as "
                   "valgrind): the wall time allowed for the pty to be announced (20 s) and for "
                   "each reply (2 s) grows N times")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 10000.0))
        ->type_name("N");
    app.add_option("vboard_options", extra, "after --: more options for vboard")
        ->type_name("-- VBOARD OPTIONS...");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::vector<Run> all;
    all.reserve(static_cast<std::size_t>(runs));
    const Limits limits(slowdown);
    for (int i = 0; i < runs; ++i)
        all.push_back(run_once(vboard, seconds, with_traffic, extra, limits));
    std::vector<double> speeds;
    speeds.reserve(all.size());
    for (const Run& r : all) speeds.push_back(r.speed);
    std::vector<double> sorted = speeds;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.size() % 2
                              ? sorted[sorted.size() / 2]
                              : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    if (key.empty()) key = with_traffic ? "native_board_speed_traffic" : "native_board_speed_idle";
    // Speeds to a tenth: more digits would be noise. A whole number of seconds stays whole.
    const auto tenth = [](double v) { return std::round(v * 10) / 10; };
    nlohmann::ordered_json line;
    line[key] = tenth(median);
    if (seconds == std::floor(seconds) && seconds < 1e15) {
        line["board_seconds"] = static_cast<long long>(seconds);
    } else {
        line["board_seconds"] = seconds;
    }
    line["runs"] = nlohmann::json::array();
    for (const Run& r : all) line["runs"].push_back(tenth(r.speed));
    if (with_traffic) {
        line["replies"] = nlohmann::json::array();
        for (const Run& r : all) line["replies"].push_back(r.replies);
    }
    std::printf("%s\n", line.dump(-1, ' ', true).c_str());
    return 0;
} catch (const std::exception& e) {
    // What the code above did not expect ends the program with its reason.
    std::fprintf(stderr, "board_speed: %s\n", e.what());
    return 1;
}
