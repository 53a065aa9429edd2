#include "console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace vboard {

namespace {
constexpr std::size_t kMaxLine = 4096;  // twice what the firmware keeps of a request
}  // namespace

bool ConsoleOptions::wanted(std::string& problem) const {
    problem.clear();
    const bool terminal = isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0;
    if (on && !terminal) {
        problem = "--console needs a terminal on stdin and stdout";
        return false;
    }
    return !off && (on || terminal);
}

Console::Console(PtyBridge& pty, LedView& led, std::atomic<bool>& stop)
    : pty_(pty), led_(led), stop_(stop) {
    pty_.tap([this](const sim::LineByte& b) {
        reply_.push_back(static_cast<std::uint8_t>(b.data));
        reply_last_ = b.time;
    });
}

Console::~Console() {
    pty_.tap(nullptr);
    led_.set_prompt("");
    if (started_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

bool Console::start(std::string& error) {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
        error = "--console: stdin is not a terminal";
        return false;
    }
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // Ctrl-Z would leave the shell a terminal without echo.
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
        error = "--console: cannot set up the terminal";
        return false;
    }
    started_ = true;
    led_.make_room();
    std::printf(
        "console: USART2 here too. Type a request, Enter sends it with its 0 byte; each reply "
        "shows on a line of its own (\\0 is the 0 byte). Ctrl-] quits.\n");
    std::fflush(stdout);
    show_prompt();
    return true;
}

std::string Console::shown(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (const std::uint8_t c : bytes) {
        if (c == 0) {
            s += "\\0";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\\') {
            s += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            s += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        }
    }
    return s;
}

void Console::show_prompt() {
    led_.set_prompt("  > " + line_);
    led_.refresh();
}

void Console::send_line() {
    led_.make_room();
    std::printf("> %s\n", line_.c_str());
    std::vector<std::uint8_t> bytes(line_.begin(), line_.end());
    bytes.push_back(0);
    pty_.write_from_host(bytes);
    line_.clear();
}

void Console::key(std::uint8_t c) {
    if (escape_ == 1) {
        escape_ = (c == '[' || c == 'O') ? 2 : 0;
        return;
    }
    if (escape_ == 2) {
        if (c >= 0x40 && c <= 0x7e) escape_ = 0;
        return;
    }
    switch (c) {
        case kQuitKey:
            stop_ = true;
            return;
        case 0x04:  // Ctrl-D: the end, on an empty line
            if (line_.empty()) stop_ = true;
            return;
        case '\r':
        case '\n':
            send_line();
            return;
        case 0x7f:
        case 0x08:
            // One character, all of its UTF-8 bytes.
            while (!line_.empty() && (static_cast<std::uint8_t>(line_.back()) & 0xC0) == 0x80) {
                line_.pop_back();
            }
            if (!line_.empty()) line_.pop_back();
            return;
        case 0x15:  // Ctrl-U
            line_.clear();
            return;
        case 0x1b:
            escape_ = 1;
            return;
        default:
            if (c >= 0x20 && line_.size() < kMaxLine) line_ += static_cast<char>(c);
    }
}

void Console::poll(sim::Time now) {
    if (!reply_.empty() && now >= reply_last_ + kReplyEnd) {
        led_.make_room();
        std::printf("< %s\n", shown(reply_).c_str());
        reply_.clear();
        show_prompt();
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    if ((p.revents & POLLIN) == 0) {
        stop_ = true;  // the terminal hung up
        return;
    }
    std::uint8_t buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        stop_ = true;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) key(buf[i]);
    show_prompt();
}

}  // namespace vboard
