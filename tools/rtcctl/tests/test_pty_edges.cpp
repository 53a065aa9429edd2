// rtcctl when the port is not simply there and answering: another program holds it, the
// board goes away mid-wait, the user presses Ctrl-C, a script reads --json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "failure.hpp"
#include "fake_board.hpp"
#include "json_line.hpp"
#include "exit_status.hpp"
#include "run_process.hpp"

using namespace rtcctl;
using namespace rtcctl::testing;
using namespace std::chrono;

namespace {

// rtcctl, sent `signal` after `after` by a shell that then becomes rtcctl itself.
Outcome rtcctl_signalled(const std::string& port, const std::vector<std::string>& args,
                         const char* signal, milliseconds after) {
    const std::string script = "(sleep " + std::to_string(duration<double>(after).count()) +
                               "; kill -" + signal + " $$) >/dev/null 2>&1 & exec \"$0\" \"$@\"";
    std::vector<std::string> argv{"/bin/sh", "-c", script, RTCCTL_BIN, "--port", port};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {{"RTCCTL_PORT", ""}});
}

// A pty whose far end the test can close, as a board does when its USB cable comes out.
class UnpluggablePty {
  public:
    UnpluggablePty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pty");
        }
        path_ = ::ptsname(master_);
    }
    ~UnpluggablePty() { unplug(); }
    UnpluggablePty(const UnpluggablePty&) = delete;
    UnpluggablePty& operator=(const UnpluggablePty&) = delete;

    const std::string& path() const { return path_; }
    void unplug() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    int master_;
    std::string path_;
};

}  // namespace

TEST(PtyEdges, APortHeldByAnotherProgramIsNamedAndLeftAlone) {
    FakeBoard board;
    const int holder = ::open(board.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const Outcome o = rtcctl_run(board.path(), {"get"});
    ::close(holder);
    EXPECT_EXIT_STATUS(o, Exit::kIo);
    EXPECT_NE(o.err.find("in use by another program"), std::string::npos) << o.err;
    EXPECT_LT(o.took, milliseconds{2000});
    EXPECT_TRUE(board.requests().empty()) << "a request went out on a port someone else holds";
}

TEST(PtyEdges, ABoardThatGoesAwayEndsTheWaitAtOnce) {
    UnpluggablePty pty;
    std::thread unplug([&] {
        std::this_thread::sleep_for(milliseconds{400});
        pty.unplug();
    });
    const Outcome o = rtcctl_run(pty.path(), {"--timeout", "10000", "get"});
    unplug.join();
    EXPECT_EXIT_STATUS(o, Exit::kIo);
    EXPECT_NE(o.err.find("went away"), std::string::npos) << o.err;
    EXPECT_LT(o.took, milliseconds{5000}) << "waited for the time-out on a port that is gone";
}

TEST(PtyEdges, WatchEndsCleanlyOnCtrlCOrTerm) {
    for (const char* signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        FakeBoard board;
        const Outcome o = rtcctl_signalled(board.path(), {"watch"}, signal, milliseconds{2500});
        EXPECT_EXIT_STATUS(o, Exit::kOk);
        const std::regex line(
            "host [0-9/]+ [0-9:.]+  RTC [0-9/]+ [0-9:]+ \\([-+][0-9]+ s\\)  "
            "counter [0-9/]+ [0-9:]+ \\([-+][0-9]+ s\\)\n");
        const auto lines = std::distance(std::sregex_iterator(o.out.begin(), o.out.end(), line),
                                         std::sregex_iterator());
        EXPECT_GE(lines, 2) << o.out;
        EXPECT_LT(o.took, milliseconds{5000}) << "the signal did not end the wait";
        EXPECT_TRUE(o.err.empty()) << o.err;
    }
}

// What a script reading --json gets: one object per line, also for failures, with the
// exit status in it and control bytes escaped.
TEST(PtyEdges, JsonOutputIsOneObjectALineAlsoForFailures) {
    FakeBoard board;
    struct {
        std::vector<std::string> args;
        Exit exit;
        const char* out;  // the whole of stdout
    } cases[] = {
        {{"--json", "send", "--no-nul", "-e", "a\\x01\"b"},
         Exit::kOk,
         "\\{\"reply\":\"a\\\\u0001\\\\\"b\",\"length\":4\\}\n"},
        {{"--json", "set", "2024/02/29 12:00:00"},
         Exit::kOk,
         "\\{\"set\":\"2024/02/29 12:00:00\"\\}\n"},
        // Each clock's keys are its own: a script reading both never mixes them up.
        {{"--json", "get"},
         Exit::kOk,
         "\\{\"rtc\":\"[0-9/ :]+\",\"rtc_seconds\":[0-9]+,\"host\":\"[0-9/ "
         ":.]+\"\\}\n"},
        {{"--json", "counter"},
         Exit::kOk,
         "\\{\"counter\":\"[0-9/ :]+\",\"counter_seconds\":[0-9]+,\"host\":\"[0-9/ "
         ":.]+\"\\}\n"},
        {{"--json", "sync"},
         Exit::kOk,
         "\\{\"synced\":\"[0-9/]+ [0-9:]+\",\"sent\":\"[0-9/]+ [0-9:.]+\"\\}\n"},
        {{"--json", "send", "RTC C00,2024/13/01 00:00:00"},
         Exit::kRefused,
         "\\{\"reply\":\"NG : RTC C00 : Parameter Error\",\"length\":30\\}\n"
         "\\{\"error\":\"the board refused .*\",\"exit\":7\\}\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = rtcctl_run(board.path(), c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EXIT_STATUS(o, c.exit);
        EXPECT_TRUE(std::regex_match(o.out, std::regex(c.out))) << o.out;
    }
    const Outcome missing = rtcctl_run("/dev/rtcctl-no-such-port", {"--json", "get"});
    EXPECT_EXIT_STATUS(missing, Exit::kPortMissing);
    EXPECT_TRUE(std::regex_match(
        missing.out,
        std::regex(
            "\\{\"error\":\"no serial port at /dev/rtcctl-no-such-port[^\"]*\",\"exit\":3\\}\n")))
        << missing.out;
}

// A reply of any bytes, and an error naming a path that is no UTF-8, still make one line of
// valid JSON: what a script parses is what came over the line.
TEST(PtyEdges, JsonLinesStayValidForAnyBytes) {
    FakeBoard board;
    const Outcome odd = rtcctl_run(board.path(), {"--json", "send", "--no-nul", "-e",
                                                  R"(x\0\x01\t\n"\\\x7f\x80\xc3\xa9\xff)"});
    EXPECT_EXIT_STATUS(odd, Exit::kOk);
    EXPECT_EQ(odd.out,
              R"({"reply":"x\u0000\u0001\t\n\"\\\u007f\u0080\u00c3\u00a9\u00ff","length":12})"
              "\n");
    EXPECT_TRUE(nlohmann::json::accept(odd.out)) << odd.out;
    const Outcome path = rtcctl_run("/dev/rtcctl-\xff-\"", {"--json", "get"});
    EXPECT_EXIT_STATUS(path, Exit::kPortMissing);
    EXPECT_TRUE(path.out.starts_with(R"({"error":"no serial port at /dev/rtcctl-\u00ff-\")"))
        << path.out;
    EXPECT_TRUE(path.out.ends_with(",\"exit\":3}\n")) << path.out;
    EXPECT_TRUE(nlohmann::json::accept(path.out)) << path.out;
}
