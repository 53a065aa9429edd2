#include "fake_board.hpp"

#include "serial_port.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace rtcctl::testing {
namespace {

using namespace std::chrono;

constexpr milliseconds kSilence{50};

int open_master(std::string& path) {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
        throw std::runtime_error(fmt::format("no pty: {}", std::strerror(errno)));
    }
    path = ::ptsname(fd);
    return fd;
}

void make_raw(int fd) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

bool starts_with(const Bytes& b, std::string_view s) {
    return b.size() >= s.size() && std::equal(s.begin(), s.end(), b.begin());
}

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

FakeBoard::FakeBoard() {
    master_ = open_master(path_);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error(fmt::format("pty set-up: {}", std::strerror(errno)));
    }
    make_raw(slave_);
    const auto start = to_sys(DateTime{}) - floor<seconds>(system_clock::now());
    rtc_offset_ = counter_offset_ = duration_cast<nanoseconds>(start);
    responder_ = [this](const Bytes& r) { return protocol_reply(r); };
    thread_ = std::thread([this] { serve(); });
}

FakeBoard::~FakeBoard() {
    const char x = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &x, 1);
    thread_.join();
    for (int fd : {master_, slave_, stop_pipe_[0], stop_pipe_[1]}) ::close(fd);
}

void FakeBoard::set_responder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
}

std::vector<FakeBoard::Request> FakeBoard::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

nanoseconds FakeBoard::rtc_offset() const {
    std::lock_guard lock(mu_);
    return rtc_offset_;
}

void FakeBoard::shift_counter(seconds by) {
    std::lock_guard lock(mu_);
    counter_offset_ += by;
}

std::optional<Bytes> FakeBoard::protocol_reply(const Bytes& req) {
    const auto now = system_clock::now();
    std::lock_guard lock(mu_);
    if (req.size() == 28 && starts_with(req, kSetPrefix) && req[27] == 0) {
        const auto t = parse_date_text(std::string(req.begin() + 8, req.begin() + 27));
        // The firmware's own checks: it does not compare the day with the month.
        if (!t || t->month < 1 || t->month > 12 || t->day < 1 || t->day > 31 || t->hour > 23 ||
            t->minute > 59 || t->second > 59) {
            return bytes_of(std::string(kSetRefused));
        }
        rtc_offset_ = counter_offset_ = duration_cast<nanoseconds>(to_sys(*t) - now);
        return bytes_of(std::string(kSetOk));
    }
    auto board_time = [&](nanoseconds offset) {
        return from_sys(SysSeconds{floor<seconds>(now + offset)});
    };
    if (req.size() >= 8 && starts_with(req, kGetRtc) && req[7] == 0) {
        const DateTime t = board_time(rtc_offset_);
        return bytes_of(fmt::format("{}{:02}/{:02}/{:02} {:02}:{:02}:{:02}", kRtcReplyPrefix,
                                    t.year % 100, t.month, t.day, t.hour, t.minute, t.second));
    }
    if (req.size() >= 8 && starts_with(req, kGetCounter) && req[7] == 0) {
        return bytes_of(fmt::format("{}{}", kCounterReplyPrefix,
                                    format_date_text(board_time(counter_offset_))));
    }
    return req;
}

bool FakeBoard::write_all(const Bytes& reply) {
    // A reply longer than the pty holds waits for the client to read it; a client that has
    // stopped reading must not keep the fake from being stopped.
    std::size_t done = 0;
    while (done < reply.size()) {
        const ssize_t n = ::write(master_, reply.data() + done, reply.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
        pollfd p[2] = {{master_, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
        ::poll(p, 2, -1);
        if (p[1].revents) return false;
    }
    return true;
}

void FakeBoard::serve() {
    Request pending;
    for (;;) {
        timespec wait{};
        timespec* timeout = nullptr;  // no request under way: wait for bytes
        if (!pending.bytes.empty()) {
            const auto left =
                std::max(nanoseconds{0},
                         duration_cast<nanoseconds>(pending.last + kSilence - steady_clock::now()));
            wait = {static_cast<time_t>(left.count() / 1'000'000'000),
                    static_cast<long>(left.count() % 1'000'000'000)};
            timeout = &wait;
        }
        pollfd p[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        ::ppoll(p, 2, timeout, nullptr);
        if (p[1].revents) return;
        const auto now = steady_clock::now();
        if (p[0].revents & POLLIN) {
            std::uint8_t buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                // A pty has no line time: each byte ends on the line 10 bit times after the
                // one before it, as at 115200 baud.
                if (pending.bytes.empty()) pending.first = pending.last = now;
                pending.bytes.insert(pending.bytes.end(), buf, buf + n);
                pending.last = std::max(pending.last, now) + line_time(static_cast<std::size_t>(n));
                continue;
            }
        }
        if (pending.bytes.empty() || now < pending.last + kSilence) continue;
        Responder respond;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(pending);
            respond = responder_;
        }
        if (auto reply = respond(pending.bytes)) {
            if (!write_all(*reply)) return;
        }
        pending = Request{};
    }
}

SilentPty::SilentPty() {
    master_ = open_master(path_);
}

SilentPty::~SilentPty() {
    ::close(master_);
}

}  // namespace rtcctl::testing
