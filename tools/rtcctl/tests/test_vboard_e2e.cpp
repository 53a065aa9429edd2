// The rtcctl program end to end against the virtual board running the firmware: what a
// person does with `vboard` in one terminal and rtcctl in another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "client.hpp"
#include "failure.hpp"
#include "exit_status.hpp"
#include "run_process.hpp"
#include "serial_port.hpp"

using namespace rtcctl;
using namespace rtcctl::testing;
using namespace std::chrono;

namespace {

// vboard in the background, its output read on a thread so it never blocks on a pipe.
class VBoard {
  public:
    VBoard()
        : link_(std::filesystem::temp_directory_path() /
                ("rtcctl-vboard-" + std::to_string(::getpid()))) {
        // A link left by an earlier process that had the same pid would occupy this path, so it is
        // removed before vboard is told to use it.
        std::filesystem::remove(link_);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // Standard error shares the pipe, so `output_` also holds whatever vboard complains about.
        // The duplicates on 1 and 2 lose the close-on-exec flag, while the two original pipe ends
        // close at exec. Once the parent closes its own write end below, end of file on the pipe
        // means vboard's side is gone.
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        std::string bin = VBOARD_BIN, opt = "--pty-link", link = link_.string();
        char* argv[] = {bin.data(), opt.data(), link.data(), nullptr};
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            // The object stays usable after a failed spawn: `stop` skips a pid of -1, the reader
            // was never started, and `port()` is empty, which `SetUp` reports as a failure.
            pid_ = -1;
            return;
        }
        reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping, so an announcement that came before the lock
        // was taken is not missed. `ended_` cuts the 30 seconds short when vboard exits without
        // naming a port.
        cv_.wait_for(lock, seconds{30}, [&] { return !port_.empty() || ended_; });
    }

    ~VBoard() {
        // Stopping comes before joining, because the reader returns only when its read hits end of
        // file or an error, and a running vboard holds the pipe open.
        stop();
        if (reader_.joinable()) reader_.join();
        std::filesystem::remove(link_);
    }

    // Ends vboard as Ctrl-C does.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int ws = 0;
            // Polls for up to 30 times 100 ms, about 3 seconds. When the child is reaped here, the
            // `waitpid` below returns -1 rather than 0, so SIGKILL goes only to a child still
            // running.
            for (int i = 0; i < 30 && ::waitpid(pid_, &ws, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(milliseconds{100});
            }
            if (::waitpid(pid_, &ws, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &ws, 0);
            }
            // Makes a second call do nothing; the destructor calls `stop` again after a test
            // already has.
            pid_ = -1;
        }
    }

    // The pty path vboard announced, empty if it never did.
    std::string port() const {
        std::lock_guard lock(mu_);
        return port_;
    }
    std::string output() const {
        std::lock_guard lock(mu_);
        return output_;
    }
    std::string link() const { return link_.string(); }

  private:
    void read_output(int fd) {
        // The line end is part of the match so that a number cut by a read is not taken early:
        // with "/dev/pts/1" read and "2\n" still to come, nothing matches until the whole 12 is
        // there.
        static const std::regex announce("(^|\n)USART2: (/dev/pts/[0-9]+)\r?\n");
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(mu_);
            output_.append(buf, static_cast<std::size_t>(n));
            std::smatch m;
            // The search covers all output so far, since an announcement may be split over two
            // reads. The first match is kept and later ones are ignored.
            if (port_.empty() && std::regex_search(output_, m, announce)) {
                port_ = m[2];
                cv_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    std::filesystem::path link_;
    pid_t pid_ = -1;
    std::thread reader_;
    // Guards `port_`, `output_` and `ended_`, which the reader writes while the test thread reads
    // them. `pid_` is outside it, so calls to `stop` must not overlap.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string port_, output_;
    bool ended_ = false;
};

class OnVBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(VBOARD_BIN)) << "vboard is not built: " VBOARD_BIN;
        board_ = std::make_unique<VBoard>();
        port_ = board_->port();
        ASSERT_FALSE(port_.empty()) << "vboard announced no USART2 pty; it printed:\n"
                                    << board_->output();
        // The firmware brings its port up after start-up; until then a request is lost.
        for (int i = 0; i < 10; ++i) {
            // The last outcome is kept in `first_`, so a test can look at the first answer the
            // board gave.
            first_ = rtcctl_run(port_, {"--timeout", "500", "get"});
            if (first_.status == 0) break;
        }
        ASSERT_EQ(first_.status, 0) << "vboard never answered: " << first_.err;
    }
    // Each test gets its own vboard, so a clock set in one test does not carry over to the next.
    void TearDown() override { board_.reset(); }

    std::unique_ptr<VBoard> board_;
    std::string port_;
    Outcome first_;
};

}  // namespace

TEST_F(OnVBoard, StartsAtTheBeginningOf2000) {
    EXPECT_TRUE(std::regex_match(first_.out, std::regex("2000/01/01 00:00:[0-5][0-9]\n")))
        << first_.out;
}

TEST_F(OnVBoard, TheLinkNamesTheSamePort) {
    const Outcome o = rtcctl_run(board_->link(), {"get"});
    EXPECT_EXIT_STATUS(o, Exit::kOk);
}

TEST_F(OnVBoard, SetThenGetAndCounter) {
    const Outcome set = rtcctl_run(port_, {"set", "2031/05/06 07:08:09"});
    EXPECT_EXIT_STATUS(set, Exit::kOk);
    const Outcome get = rtcctl_run(port_, {"get"});
    EXPECT_EXIT_STATUS(get, Exit::kOk);
    // Accepts 09 to 19 seconds, as the clock runs on between the separate rtcctl runs.
    EXPECT_TRUE(std::regex_match(get.out, std::regex("2031/05/06 07:08:(09|1[0-9])\n"))) << get.out;
    const Outcome counter = rtcctl_run(port_, {"counter"});
    EXPECT_EXIT_STATUS(counter, Exit::kOk);
    EXPECT_TRUE(std::regex_match(counter.out, std::regex("2031/05/06 07:08:(09|1[0-9])\n")))
        << counter.out;
}

TEST_F(OnVBoard, SyncPutsTheBoardWithin50msOfTheHost) {
    const Outcome sync = rtcctl_run(port_, {"sync"});
    EXPECT_EXIT_STATUS(sync, Exit::kOk);
    // The RTC shows whole seconds. Read it 40 ms after a host second and 40 ms before
    // another: it shows the first second and not yet the next only if it is within 40 ms.
    SerialPort port(port_);
    Client client(port, milliseconds{1000});
    const std::size_t n = request(kGetRtc).size();
    // With an earliest time of 10.30 s, `s1` is 11 and the read is aimed at 11.04: a board 50 ms
    // behind would still show 10.
    const auto s1 = ceil<seconds>(client.earliest_action(n));
    const Reading late = client.read(Read::kRtc, s1 + milliseconds{40});
    EXPECT_EQ(to_sys(late.value), s1) << "board more than 40 ms behind the host";
    // The 40 ms go in before rounding up so that the read time is not before the earliest one.
    // From 12.97 s, `s2` is 14 and the read is at 13.96; rounding 12.97 alone would give 12.96,
    // already past.
    const auto s2 = ceil<seconds>(client.earliest_action(n) + milliseconds{40});
    const Reading early = client.read(Read::kRtc, s2 - milliseconds{40});
    EXPECT_EQ(to_sys(early.value), s2 - seconds{1}) << "board more than 40 ms ahead of the host";
}

TEST_F(OnVBoard, ShowAfterSyncAgreesWithTheHost) {
    ASSERT_EQ(rtcctl_run(port_, {"sync"}).status, 0);
    const Outcome o = rtcctl_run(port_, {"--json", "show"});
    EXPECT_EXIT_STATUS(o, Exit::kOk);
    EXPECT_NE(o.out.find("\"rtc_diff\":0,"), std::string::npos) << o.out;
    // The counter follows the wake-up interrupt, whose phase the set need not restart.
    EXPECT_TRUE(std::regex_search(o.out, std::regex("\"counter_diff\":(0|1|-1)\\}"))) << o.out;
}

TEST_F(OnVBoard, SendGetsTheEcho) {
    const Outcome o = rtcctl_run(port_, {"send", "hello vboard"});
    EXPECT_EXIT_STATUS(o, Exit::kOk);
    // The expected text ends in a backslash and the digit 0, two printable characters, not in a
    // NUL byte.
    EXPECT_EQ(o.out, "hello vboard\\0\n");
}

TEST_F(OnVBoard, RefusedDatesLeaveTheClockAlone) {
    ASSERT_EQ(rtcctl_run(port_, {"set", "2040/01/01 00:00:00"}).status, 0);
    const Outcome day = rtcctl_run(port_, {"set", "2040/04/31 00:00:00"});
    EXPECT_EXIT_STATUS(day, Exit::kDateRange);
    const Outcome month = rtcctl_run(port_, {"send", "RTC C00,2040/13/01 00:00:00"});
    EXPECT_EXIT_STATUS(month, Exit::kRefused);
    EXPECT_EQ(month.out, "NG : RTC C00 : Parameter Error\n");
    const Outcome get = rtcctl_run(port_, {"get"});
    EXPECT_TRUE(std::regex_match(get.out, std::regex("2040/01/01 00:00:0[0-9]\n"))) << get.out;
}

// vboard ending while rtcctl watches: said as such, at once, not as a bare I/O error.
TEST_F(OnVBoard, WatchSaysWhenTheBoardGoesAway) {
    std::thread end([&] {
        std::this_thread::sleep_for(milliseconds{2500});
        board_->stop();
    });
    const Outcome o = rtcctl_run(port_, {"--timeout", "10000", "watch"});
    // Joined before the checks, so `stop` has finished with `pid_` when the fixture destroys the
    // board.
    end.join();
    EXPECT_EXIT_STATUS(o, Exit::kIo);
    EXPECT_NE(o.out.find("host "), std::string::npos) << "no line before the end: " << o.out;
    EXPECT_NE(o.err.find("rtcctl: the board went away: " + port_ + " was closed at its other end"),
              std::string::npos)
        << o.err;
    EXPECT_LT(o.took, milliseconds{6000}) << "waited for the time-out on a port that is gone";
}
