#include "gdb_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loopback.hpp"

namespace gdb {

namespace {

constexpr int kHaltedWaitMs = 10;
// A debugger that does not take its replies within this long is dropped.
constexpr int kSendTimeoutMs = 2000;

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
        if (client_fd_ >= 0) {               // one debugger at a time
            const std::string busy = encode_packet("E.a debugger is already attached");
            (void)!write(fd, busy.data(), busy.size());
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client_fd_ = fd;
        stub_.connect();
    }
}

void Server::drop_client() {
    if (client_fd_ < 0) return;
    close(client_fd_);
    client_fd_ = -1;
    stub_.disconnect();
    emit_log();
}

void Server::flush(std::string& out) {
    std::size_t at = 0;
    while (at < out.size() && client_fd_ >= 0) {
        const ssize_t n = send(client_fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{client_fd_, POLLOUT, 0};
            if (poll(&p, 1, kSendTimeoutMs) > 0) continue;
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        drop_client();
    }
    out.clear();
}

void Server::read_client() {
    std::uint8_t buf[4096];
    std::string out;
    while (client_fd_ >= 0) {
        const ssize_t n = recv(client_fd_, buf, sizeof buf, 0);
        if (n == 0) {
            drop_client();
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) drop_client();
            break;
        }
        stub_.receive(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), out);
        flush(out);
        if (stub_.wants_close()) {
            drop_client();
            break;
        }
    }
    emit_log();
}

void Server::wait(int timeout_ms) {
    pollfd p[2];
    nfds_t n = 0;
    if (listen_fd_ >= 0) p[n++] = pollfd{listen_fd_, POLLIN, 0};
    if (client_fd_ >= 0) p[n++] = pollfd{client_fd_, POLLIN, 0};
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
    flush(out);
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
        flush(out);
        return true;
    }
    wait(kHaltedWaitMs);
    return false;
}

}  // namespace gdb
