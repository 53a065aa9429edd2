#include "serial_port.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "failure.hpp"
#include "open_error.hpp"

namespace rtcctl {
namespace {

using namespace std::chrono;

volatile std::sig_atomic_t g_stop = 0;

// The far end closed: for a pty, the program behind it ended; for a USB adapter, unplugged.
std::string gone(const std::string& path) {
    return fmt::format(
        "the board went away: {} was closed at its other end (the virtual board ended, or the "
        "adapter was unplugged)",
        path);
}

void on_stop_signal(int) {
    g_stop = 1;
}

// Wall-clock instants past 2038 fit (cmake/host.cmake asks 32-bit hosts for this).
static_assert(sizeof(time_t) >= 8, "a 32-bit time_t wraps in 2038");

template <class Clock>
timespec to_timespec(typename Clock::duration since_epoch) {
    const auto s = duration_cast<seconds>(since_epoch);
    const auto ns = duration_cast<nanoseconds>(since_epoch - s);
    return timespec{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

bool sleep_until_clock(clockid_t clock, timespec when) {
    for (;;) {
        const int rc = clock_nanosleep(clock, TIMER_ABSTIME, &when, nullptr);
        if (rc == 0) return true;
        if (rc != EINTR || g_stop) return false;
    }
}

// How long a write may wait for room in the output queue before the port counts as stuck.
constexpr milliseconds kWriteStall{1000};

constexpr std::string_view kSocketScheme = "socket://";

// A serial line served over TCP (`socket://HOST:PORT`, as pyserial names it): connected,
// non-blocking, each write sent at once rather than held back to fill a segment.
int connect_socket(const std::string& url) {
    const std::string rest = url.substr(kSocketScheme.size());
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
        throw Failure(Exit::kUsage,
                      fmt::format("{}: the accepted form is socket://HOST:PORT", url));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(rest.substr(0, colon).c_str(), rest.substr(colon + 1).c_str(),
                                  &hints, &found);
    if (gai != 0) throw Failure(Exit::kPortMissing, fmt::format("{}: {}", url, gai_strerror(gai)));
    int err = ECONNREFUSED;
    int fd = -1;
    for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
        } else if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        throw Failure(Exit::kPortMissing,
                      fmt::format("nothing answers at {}: {} (is vboard --tcp running?)", url,
                                  std::strerror(err)));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool is_socket_url(const std::string& path) {
    return path.rfind(kSocketScheme, 0) == 0;
}

}  // namespace

bool stop_requested() {
    return g_stop != 0;
}

void install_stop_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait must end at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool sleep_until(WallTime when) {
    return sleep_until_clock(CLOCK_REALTIME, to_timespec<system_clock>(when.time_since_epoch()));
}

bool sleep_until(SteadyTime when) {
    // steady_clock is CLOCK_MONOTONIC on Linux.
    return sleep_until_clock(CLOCK_MONOTONIC, to_timespec<steady_clock>(when.time_since_epoch()));
}

OpenError describe_open_error(const std::string& path, int err, const std::string& group) {
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return {Exit::kPortMissing,
                    fmt::format("no serial port at {} (is the board connected? choose another "
                                "with --port or RTCCTL_PORT)",
                                path)};
        case EACCES:
        case EPERM: {
            const std::string g = group.empty() || group == "root" ? "dialout" : group;
            return {Exit::kPermission,
                    fmt::format("no permission to open {}: join the group '{}' (sudo usermod "
                                "-aG {} $USER), then log in again",
                                path, g, g)};
        }
        case EBUSY:
            return {Exit::kIo, fmt::format("{} is in use by another program", path)};
        default:
            return {Exit::kIo, fmt::format("cannot open {}: {}", path, std::strerror(err))};
    }
}

SerialPort::SerialPort(const std::string& path) : path_(path) {
    if (is_socket_url(path)) {
        fd_ = connect_socket(path);
        return;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int err = errno;
        std::string owner;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (const struct group* g = ::getgrgid(st.st_gid)) owner = g->gr_name;
        }
        const OpenError e = describe_open_error(path, err, owner);
        throw Failure(e.code, e.message);
    }
    auto fail = [&](Exit code, const std::string& msg) {
        ::close(fd_);
        fd_ = -1;
        throw Failure(code, msg);
    };
    if (!::isatty(fd_)) fail(Exit::kIo, fmt::format("{} is not a serial port", path));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        fail(Exit::kIo, fmt::format("{} is in use by another program", path));
    }
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        fail(Exit::kIo, fmt::format("{} is not a serial port: {}", path, std::strerror(errno)));
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        fail(Exit::kIo,
             fmt::format("cannot set up {} as 115200 8N1: {}", path, std::strerror(errno)));
    }
    ::tcflush(fd_, TCIOFLUSH);
}

SerialPort::~SerialPort() {
    if (fd_ >= 0) ::close(fd_);
}

WallTime SerialPort::send(std::span<const std::uint8_t> request) {
    if (!sleep_until(next_allowed_)) throw Failure(Exit::kInterrupted, "interrupted");
    // Whatever came in since the last reply belongs to no request of ours.
    if (is_socket_url(path_)) {
        std::uint8_t stale[512];
        while (::read(fd_, stale, sizeof stale) > 0) {
        }
    } else {
        ::tcflush(fd_, TCIFLUSH);
    }
    const WallTime sent_at = system_clock::now();
    const SteadyTime stall_limit = steady_clock::now() + kWriteStall;
    std::size_t done = 0;
    while (done < request.size()) {
        // On a socket, a closed far end is an error to report, not SIGPIPE.
        const ssize_t n =
            is_socket_url(path_)
                ? ::send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL)
                : ::write(fd_, request.data() + done, request.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EIO) throw Failure(Exit::kIo, gone(path_));
        if (n < 0 && errno != EAGAIN) {
            throw Failure(Exit::kIo,
                          fmt::format("writing to {} failed: {}", path_, std::strerror(errno)));
        }
        const auto left = duration_cast<milliseconds>(stall_limit - steady_clock::now());
        pollfd p{fd_, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            throw Failure(Exit::kIo, fmt::format("{} takes no more output", path_));
        }
    }
    next_allowed_ = steady_clock::now() + line_time(request.size()) + kRequestGap;
    return sent_at;
}

Bytes SerialPort::receive(const Complete& complete, SteadyTime deadline) {
    Bytes got;
    SteadyTime last_byte{};
    for (;;) {
        if (complete(got)) return got;
        const SteadyTime until =
            got.empty() ? deadline : std::min(deadline, last_byte + kReplySilence);
        const auto now = steady_clock::now();
        if (now >= until) return got;
        const auto wait = duration_cast<nanoseconds>(until - now);
        const timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                          static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::ppoll(&p, 1, &ts, nullptr);
        if (rc < 0) {
            if (errno != EINTR) {
                throw Failure(Exit::kIo,
                              fmt::format("waiting on {} failed: {}", path_, std::strerror(errno)));
            }
            if (g_stop) throw Failure(Exit::kInterrupted, "interrupted");
            continue;
        }
        if (rc == 0) continue;
        if (p.revents & POLLIN) {
            std::uint8_t buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                last_byte = steady_clock::now();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLIN)) {
            throw Failure(Exit::kIo, gone(path_));
        }
    }
}

}  // namespace rtcctl
