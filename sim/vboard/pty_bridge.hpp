// USART2's line as a pseudo-terminal. A reader thread takes what a serial program writes
// as soon as it arrives and notes the wall-clock time; the main loop puts each chunk on PA3
// at 115200 baud from the board time of its arrival (back to back when the line is still
// busy), so a host's pauses reach the firmware as the host made them. What the firmware
// sends on PA2 is written to the pty as each byte's stop bit is sampled, so at line rate.
//
// The same line can instead be a TCP port on 127.0.0.1 (pyserial's socket:// URLs): one
// client at a time, bytes as they are, no tty layer between the host's write and the
// reader, which is what a loaded host delays most on a pty.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pacer.hpp"
#include "serial_peer.hpp"
#include "spin_gate.hpp"

namespace vboard {

class PtyBridge : public sim::LinePeer {
  public:
    explicit PtyBridge(sim::Board& board);
    ~PtyBridge() override;

    // Creates the pty in raw mode and starts reading it; false with `error` set if that fails.
    bool open(std::string& error);
    // Listens on 127.0.0.1:`port` (0: a free port) instead, and starts taking clients.
    bool open_tcp(int port, std::string& error);
    // The slave side, "/dev/pts/N", or "socket://127.0.0.1:PORT".
    const std::string& path() const { return path_; }
    bool tcp() const { return listen_ >= 0; }
    // Why `link_path` cannot become the link, or empty when nothing is there or only a link
    // an earlier vboard left behind (killed before it could remove it): one to a pty that
    // no longer exists, or to the one this bridge now has. Anything else there is the
    // user's and stays.
    std::string link_refusal(const std::string& link_path) const;
    // A symlink at `link_path` to the pty (replacing only a link left behind, as above),
    // removed again when the bridge closes.
    bool link(const std::string& link_path, std::string& error);

    // Board time at which something the host wrote at a wall-clock time enters the line.
    using Arrival = std::function<sim::Time(WallClock::time_point)>;
    // Puts what the host has written so far on the line, each chunk from `arrival(its
    // wall-clock time)` on, never before the line is free. Returns the wall-clock time up
    // to which arrivals are in: anything later is stamped later.
    WallClock::time_point deliver(const Arrival& arrival);
    // Returns when the host has written something not yet delivered, or at `until`. With
    // `spin`, and while the gate allows it, by looking at the line until then rather than
    // sleeping, so that neither a host byte nor `until` waits for the kernel to wake us.
    void wait_for_input(WallClock::time_point until, bool spin = false);
    const SpinGate& spin_gate() const { return spin_; }

    // `bytes` go on the line as written by the host now: what the reader takes from the
    // pty or the TCP client, and what a second host on the same line (vboard's console)
    // types. `tap` sees every byte the firmware sends, as the pty does.
    void write_from_host(std::span<const std::uint8_t> bytes);
    void tap(std::function<void(const sim::LineByte&)> fn) { tap_ = std::move(fn); }

    // Measures, for each byte sent to the host, how long after its stop bit (by `pacer`'s
    // wall clock) it is written to the pty. Paced speeds only.
    void measure_replies(const Pacer* pacer) { pacer_ = pacer; }
    // Largest such delay in wall time, and bytes written more than 1 ms after their stop bit.
    std::chrono::nanoseconds largest_reply_delay() const { return largest_reply_delay_; }
    std::uint64_t late_replies() const { return late_replies_; }

    std::uint64_t bytes_to_board() const { return to_board_; }
    std::uint64_t bytes_to_host() const { return to_host_; }
    std::uint64_t line_errors() const { return line_errors_; }

  protected:
    void on_byte(const sim::LineByte& byte) override;

  private:
    struct Chunk {
        WallClock::time_point stamp;
        std::vector<std::uint8_t> bytes;
    };
    void read_loop();
    // Reads what the host has written on `fd`, if anything, and queues it stamped: read(2)'s
    // result, its errno in `error`.
    ssize_t take_input(int fd, int& error);
    // take_input() on the line from the main loop, when there is room; true if a chunk is
    // waiting for deliver() afterwards.
    bool look_for_input();
    // The fd the host's bytes come from now (-1: no TCP client).
    int input_fd() const { return tcp() ? client_ : master_; }
    void accept_client();
    void drop_client();

    int master_ = -1;
    // Held open so that the master does not see a hang-up between two clients.
    int slave_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that ends the reader
    int listen_ = -1;
    int client_ = -1;
    std::mutex client_mu_;  // the reader drops a client while the main loop writes to it
    // Held from a read of the line until its chunk is queued, so that chunks read by the
    // reader and by the spinning main loop are queued in the order they were read. The
    // main loop holding it runs at the reader's priority meanwhile: a busy host must not
    // keep it, preempted, between the reader and the next byte.
    class InheritingMutex {
      public:
        InheritingMutex();
        ~InheritingMutex();
        InheritingMutex(const InheritingMutex&) = delete;
        InheritingMutex& operator=(const InheritingMutex&) = delete;
        void lock() { pthread_mutex_lock(&m_); }
        void unlock() { pthread_mutex_unlock(&m_); }

      private:
        pthread_mutex_t m_;
    };
    InheritingMutex read_mu_;
    SpinGate spin_;
    std::string path_;
    std::string link_;
    std::uint64_t to_board_ = 0;
    std::uint64_t to_host_ = 0;
    std::uint64_t line_errors_ = 0;
    const Pacer* pacer_ = nullptr;
    std::function<void(const sim::LineByte&)> tap_;
    std::chrono::nanoseconds largest_reply_delay_{0};
    std::uint64_t late_replies_ = 0;

    std::thread reader_;
    std::mutex mu_;
    std::condition_variable input_;  // chunks arrived
    std::condition_variable room_;   // chunks delivered
    std::deque<Chunk> chunks_;
    std::size_t queued_ = 0;
    bool fresh_ = false;  // a chunk arrived since the last deliver()
    bool stop_ = false;
};

}  // namespace vboard
