#include "gdb_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "loopback.hpp"

namespace gdb {

namespace {

constexpr int kHaltedWaitMs = 10;

}  // namespace

Server::Server(Target& target, bool hold) : target_(target), stub_(target, hold) {}

Server::~Server() {
    if (client_fd_ >= 0) close(client_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
}

bool Server::listen(int port, std::string& error) {
    listen_fd_ = net::listen_loopback(port, error);
    if (listen_fd_ < 0) {
        error = "gdb server: " + error;
        return false;
    }
    port_ = port;
    return true;
}

void Server::accept_client() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (client_fd_ >= 0) read_client();  // it may have gone already
        if (client_fd_ >= 0 && gives_way()) {
            if (log_) {
                log_("gdb: a connection that never took charge and sent nothing for " +
                     std::to_string(kIdleGiveWay.count()) + " ms gave way to a new one");
            }
            drop_client();
        }
        if (client_fd_ >= 0) {  // one debugger at a time
            const std::string busy = encode_packet("E.a debugger is already attached");
            (void)!send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client_fd_ = fd;
        blocked_ = false;
        out_.clear();
        in_.clear();
        in_at_ = 0;
        stub_.connect();
        packets_seen_ = 0;
        last_packet_ = std::chrono::steady_clock::now();
    }
}

bool Server::gives_way() const {
    return !stub_.in_charge() && std::chrono::steady_clock::now() - last_packet_ >= kIdleGiveWay;
}

void Server::drop_client() {
    if (client_fd_ < 0) return;
    close(client_fd_);
    client_fd_ = -1;
    out_.clear();
    in_.clear();
    in_at_ = 0;
    stub_.disconnect();
    emit_log();
}

void Server::queue(std::string& out) {
    if (client_fd_ >= 0) out_ += out;
    out.clear();
}

void Server::flush() {
    if (out_.empty() || client_fd_ < 0) return;
    if (blocked_) {
        // A send into a full socket costs the kernel a try at the peer each time: ask
        // first whether it has room again, which costs nothing.
        pollfd p{client_fd_, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) return;
        blocked_ = false;
    }
    std::size_t at = 0;
    while (at < out_.size() && client_fd_ >= 0) {
        const ssize_t n =
            send(client_fd_, out_.data() + at, out_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // the rest waits
            blocked_ = true;
            break;
        }
        drop_client();
        return;
    }
    out_.erase(0, at);
}

void Server::feed_stub() {
    // A few packets at a time, so that requests stop being taken once the replies back up.
    constexpr std::size_t kPiece = 64;
    std::string out;
    std::size_t produced = 0;  // replies made in this call: a slice's share of the work
    while (client_fd_ >= 0 && in_at_ < in_.size() && out_.size() < kOutLimit &&
           produced < kServeBudget) {
        const std::size_t n = std::min(kPiece, in_.size() - in_at_);
        stub_.receive(std::string_view(in_).substr(in_at_, n), out);
        in_at_ += n;
        produced += out.size();
        queue(out);
        if (stub_.packets() != packets_seen_) {
            packets_seen_ = stub_.packets();
            last_packet_ = std::chrono::steady_clock::now();
        }
        if (stub_.wants_close()) {
            flush();
            drop_client();
            break;
        }
    }
    if (in_at_ >= in_.size()) {
        in_.clear();
        in_at_ = 0;
    }
    flush();
}

void Server::read_client() {
    if (client_fd_ < 0) return;
    flush();
    if (in_.empty() && out_.size() < kOutLimit) {
        char buf[kReadChunk];
        ssize_t n;
        do {
            n = recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            drop_client();
            return;
        }
        if (n > 0) in_.assign(buf, static_cast<std::size_t>(n));
    }
    feed_stub();
    emit_log();
}

void Server::wait(int timeout_ms) {
    // Requests already read and left for the next serve(): no reason to sleep.
    if (client_fd_ >= 0 && !in_.empty() && out_.size() < kOutLimit) timeout_ms = 0;
    pollfd p[2];
    nfds_t n = 0;
    if (listen_fd_ >= 0) p[n++] = pollfd{listen_fd_, POLLIN, 0};
    if (client_fd_ >= 0) {
        short events = 0;
        if (in_.empty() && out_.size() < kOutLimit) events |= POLLIN;
        if (!out_.empty()) events |= POLLOUT;
        p[n++] = pollfd{client_fd_, events, 0};
    }
    poll(p, n, timeout_ms);
}

void Server::emit_log() {
    for (const std::string& line : stub_.take_log()) {
        if (log_) log_(line);
    }
}

void Server::serve() {
    std::string out;
    stub_.after_run(out);
    queue(out);
    flush();
    if (listen_fd_ >= 0) accept_client();
    if (client_fd_ >= 0) read_client();
    emit_log();
}

bool Server::slice(sim::Time until) {
    serve();
    if (stub_.core_runs()) {
        target_.cpu().run_until(until);
        std::string out;
        stub_.after_run(out);
        queue(out);
        flush();
        return true;
    }
    wait(kHaltedWaitMs);
    return false;
}

}  // namespace gdb
