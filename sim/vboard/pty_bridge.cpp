#include "pty_bridge.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "board.hpp"
#include "loopback.hpp"

namespace vboard {

namespace {

// Host bytes held here before the reader stops taking more, so that a host that writes
// faster than the line carries is slowed down by the pty, as by a real port, instead of
// filling memory.
constexpr std::size_t kMaxQueued = 4096;
// Line time queued ahead before deliver() leaves the rest waiting: about 4 KB at 115200.
constexpr sim::Time kMaxLineBacklog = 360 * sim::ms;

}  // namespace

PtyBridge::InheritingMutex::InheritingMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
}

PtyBridge::InheritingMutex::~InheritingMutex() {
    pthread_mutex_destroy(&m_);
}

PtyBridge::PtyBridge(sim::Board& board) : sim::LinePeer(board) {}

PtyBridge::~PtyBridge() {
    if (reader_.joinable()) {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        room_.notify_all();
        const char c = 0;
        if (write(wake_[1], &c, 1) < 0) {
            // The reader also sees the closed master below.
        }
        reader_.join();
    }
    for (int fd : wake_) {
        if (fd >= 0) close(fd);
    }
    if (!link_.empty()) {
        char target[256];
        const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path_) {
            unlink(link_.c_str());
        }
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    if (client_ >= 0) close(client_);
    if (listen_ >= 0) close(listen_);
}

bool PtyBridge::open(std::string& error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(master_);
    if (name == nullptr) {
        error = std::string("ptsname: ") + std::strerror(errno);
        return false;
    }
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw: no echo, no line editing, no CR/LF translation; bytes pass as they are.
    termios tio{};
    if (tcgetattr(slave_, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tcsetattr(slave_, TCSANOW, &tio);
    }
    const int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    if (pipe(wake_) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    reader_ = std::thread([this] { read_loop(); });
    return true;
}

bool PtyBridge::open_tcp(int port, std::string& error) {
    listen_ = net::listen_loopback(port, error);
    if (listen_ < 0) return false;
    path_ = "socket://127.0.0.1:" + std::to_string(port);
    if (pipe(wake_) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    reader_ = std::thread([this] { read_loop(); });
    return true;
}

void PtyBridge::accept_client() {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) {
        // One program on the line at a time, as on a serial port: a second one is closed
        // at once, so it sees why rather than waiting.
        close(fd);
        return;
    }
    // Each reply byte goes out as the board sends it, not held back to fill a segment.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(client_mu_);
    client_ = fd;
    spin_.activity();  // a client that connects is about to write
}

void PtyBridge::drop_client() {
    std::lock_guard lock(client_mu_);
    close(client_);
    client_ = -1;
}

std::string PtyBridge::link_refusal(const std::string& link_path) const {
    struct stat st {};
    if (lstat(link_path.c_str(), &st) != 0) return {};
    const std::string taken = link_path + " exists";
    if (!S_ISLNK(st.st_mode))
        return taken + " and is not a link vboard made; remove it or name another";
    char buf[256];
    const ssize_t n = readlink(link_path.c_str(), buf, sizeof buf - 1);
    const std::string target = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    constexpr std::string_view kPts = "/dev/pts/";
    const bool to_a_pty = target.size() > kPts.size() && target.starts_with(kPts) &&
                          std::all_of(target.begin() + kPts.size(), target.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
    if (!to_a_pty) {
        return taken + " and links to " + (target.empty() ? "?" : target) +
               ", not to a pty vboard made; remove it or name another";
    }
    if (target == path_ || (stat(target.c_str(), &st) != 0 && errno == ENOENT)) return {};
    return taken + " and links to " + target +
           ", a pty still open (another vboard's?); stop that one or name another path";
}

bool PtyBridge::link(const std::string& link_path, std::string& error) {
    if (error = link_refusal(link_path); !error.empty()) return false;
    struct stat st {};
    if (lstat(link_path.c_str(), &st) == 0 && unlink(link_path.c_str()) != 0) {
        error = "cannot replace " + link_path + ": " + std::strerror(errno);
        return false;
    }
    if (symlink(path_.c_str(), link_path.c_str()) != 0) {
        error = "cannot make " + link_path + ": " + std::strerror(errno);
        return false;
    }
    link_ = link_path;
    return true;
}

void PtyBridge::read_loop() {
    // A byte's stamp is only as good as this thread's wake-up on a busy host. It sleeps
    // nearly always and does little when woken, so it may take the lowest real-time
    // priority where the system allows; elsewhere it stays an ordinary thread.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    for (;;) {
        {
            std::unique_lock lock(mu_);
            room_.wait(lock, [this] { return stop_ || queued_ < kMaxQueued; });
            if (stop_) return;
        }
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {input_fd(), POLLIN, 0}, {listen_, POLLIN, 0}};
        if (poll(fds, tcp() ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (tcp() && fds[2].revents != 0) accept_client();
        if (fds[1].fd < 0 || fds[1].revents == 0) continue;
        if ((fds[1].revents & POLLIN) == 0 && !tcp()) {
            // No client has opened the pty yet, or one just left: look again shortly.
            usleep(1000);
            continue;
        }
        int error = 0;
        const ssize_t n = take_input(fds[1].fd, error);
        // Nothing there: the spinning main loop took it first.
        if (n < 0 && (error == EAGAIN || error == EINTR)) continue;
        if (n <= 0) {
            if (tcp()) {
                drop_client();  // the client left (or its connection broke)
            } else {
                usleep(1000);
            }
        }
    }
}

ssize_t PtyBridge::take_input(int fd, int& error) {
    std::uint8_t buf[512];
    std::lock_guard lock(read_mu_);
    const ssize_t n = read(fd, buf, sizeof buf);
    error = errno;
    if (n <= 0) return n;
    write_from_host(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    if (tcp()) {
        // Acknowledge at once, so that a client whose small writes wait for our ACK
        // (Nagle's rule, on by default in most programs) sends its next byte on time.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    return n;
}

bool PtyBridge::look_for_input() {
    {
        std::lock_guard lock(mu_);
        if (fresh_) return true;
        if (queued_ >= kMaxQueued) return false;
    }
    int error = 0;
    if (!tcp()) return take_input(master_, error) > 0;
    // The reader closes a client that left under this lock; the end of the connection
    // itself is left to the reader.
    std::lock_guard lock(client_mu_);
    return client_ >= 0 && take_input(client_, error) > 0;
}

WallClock::time_point PtyBridge::deliver(const Arrival& arrival) {
    // The lock is held only to take the chunks: the reader runs at a higher priority and
    // must not wait for a preempted main thread to stamp the next byte.
    std::deque<Chunk> taken;
    WallClock::time_point upto;
    {
        std::lock_guard lock(mu_);
        upto = WallClock::now();
        fresh_ = false;
        taken.swap(chunks_);
    }
    std::size_t delivered = 0;
    while (!taken.empty() && line_free_at() < board_.now() + kMaxLineBacklog) {
        const Chunk& c = taken.front();
        const sim::Time at = arrival(c.stamp);
        const sim::Time free = line_free_at();
        send(std::span<const std::uint8_t>(c.bytes), at > free ? at - free : 0);
        delivered += c.bytes.size();
        taken.pop_front();
    }
    to_board_ += delivered;
    std::lock_guard lock(mu_);
    // What the line cannot take yet goes back in front of what came meanwhile.
    while (!taken.empty()) {
        chunks_.push_front(std::move(taken.back()));
        taken.pop_back();
    }
    queued_ -= delivered;
    if (delivered > 0) room_.notify_all();
    return upto;
}

void PtyBridge::wait_for_input(WallClock::time_point until, bool spin) {
    if (spin && spin_.spin_until(until, [this] { return look_for_input(); })) return;
    if (WallClock::now() >= until) return;
    std::unique_lock lock(mu_);
    input_.wait_until(lock, until, [this] { return fresh_; });
}

void PtyBridge::write_from_host(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Stamped under the lock, so that deliver() has every chunk stamped before its own
    // time and none after.
    std::lock_guard lock(mu_);
    const auto now = WallClock::now();
    chunks_.push_back(Chunk{now, {bytes.begin(), bytes.end()}});
    spin_.activity(now);
    queued_ += bytes.size();
    fresh_ = true;
    input_.notify_all();
}

void PtyBridge::on_byte(const sim::LineByte& byte) {
    if (!byte.ok()) ++line_errors_;
    if (tap_) tap_(byte);
    const auto b = static_cast<std::uint8_t>(byte.data);
    // With nobody reading, the pty's buffer fills and further bytes are dropped, as a
    // serial line drops what no one listens to; so are bytes with no TCP client.
    if (tcp()) {
        std::lock_guard lock(client_mu_);
        if (client_ < 0 || ::send(client_, &b, 1, MSG_NOSIGNAL) != 1) return;
    } else if (write(master_, &b, 1) != 1) {
        return;
    }
    ++to_host_;
    spin_.activity();
    if (pacer_ == nullptr || !pacer_->paced()) return;
    const sim::Time now = pacer_->board_at(WallClock::now());
    const sim::Time late = now > byte.time ? now - byte.time : 0;
    const auto wall = std::chrono::nanoseconds(static_cast<long long>(
        static_cast<double>(late) / static_cast<double>(sim::ns) / pacer_->factor()));
    largest_reply_delay_ = std::max(largest_reply_delay_, wall);
    if (wall > std::chrono::milliseconds(1)) ++late_replies_;
}

}  // namespace vboard
