#include "pty_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vboard {

PtyBridge::PtyBridge(sim::Board& board) : sim::LinePeer(board) {}

PtyBridge::~PtyBridge() {
    if (!link_.empty()) {
        char target[256];
        const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path_) {
            unlink(link_.c_str());
        }
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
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
    return true;
}

bool PtyBridge::link(const std::string& link_path, std::string& error) {
    struct stat st {};
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = link_path + " exists and is not a symlink";
            return false;
        }
        unlink(link_path.c_str());
    }
    if (symlink(path_.c_str(), link_path.c_str()) != 0) {
        error = "cannot make " + link_path + ": " + std::strerror(errno);
        return false;
    }
    link_ = link_path;
    return true;
}

void PtyBridge::pump() {
    std::uint8_t buf[512];
    for (;;) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return;  // nothing waiting (EAGAIN), or no client yet (EIO)
        send(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        to_board_ += static_cast<std::uint64_t>(n);
    }
}

void PtyBridge::on_byte(const sim::LineByte& byte) {
    if (!byte.ok()) ++line_errors_;
    const auto b = static_cast<std::uint8_t>(byte.data);
    // With nobody reading, the pty's buffer fills and further bytes are dropped, as a
    // serial line drops what no one listens to.
    if (write(master_, &b, 1) == 1) ++to_host_;
}

}  // namespace vboard
