// The rtcctl program end to end on a pty, against a fake board that frames and answers
// requests as the firmware documents it, or breaks in the ways a test asks for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "failure.hpp"
#include "fake_board.hpp"
#include "host_probe.hpp"
#include "exit_status.hpp"
#include "run_process.hpp"

using namespace rtcctl;
using namespace rtcctl::testing;
using namespace std::chrono;

namespace {

// Keeps the 0 bytes, so the comparisons below also prove that a terminator was sent or left out.
std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(Pty, GetSendsOneTerminatedRequestAndPrintsTheRtc) {
    FakeBoard board;
    const Outcome o = rtcctl_run(board.path(), {"get"});
    EXPECT_EXIT_STATUS(o, Exit::kOk);
    // The fake's clock starts at 2000/01/01 00:00:00 and runs on, so the last digit is left open
    // for the time the program takes to start.
    EXPECT_TRUE(std::regex_match(o.out, std::regex("2000/01/01 00:00:0[0-9]\n"))) << o.out;
    const auto reqs = board.requests();
    // An assertion, not an expectation: reqs[0] is read next and does not exist if nothing
    // arrived.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(text_of(reqs[0].bytes), std::string("RTC C01") + '\0');
}

// Three separate runs talk to one board, so the new time must live in the board and not in the
// program. The set goes to second 50, which leaves ten seconds for both reads before the minute
// changes and the patterns stop matching.
TEST(Pty, SetThenGetAndCounterReadTheNewTime) {
    FakeBoard board;
    const Outcome set = rtcctl_run(board.path(), {"set", "2024/02/29 23:59:50"});
    EXPECT_EXIT_STATUS(set, Exit::kOk);
    EXPECT_EQ(set.out, "RTC and counter set to 2024/02/29 23:59:50\n");
    const Outcome get = rtcctl_run(board.path(), {"get"});
    EXPECT_TRUE(std::regex_match(get.out, std::regex("2024/02/29 23:59:5[0-9]\n"))) << get.out;
    const Outcome counter = rtcctl_run(board.path(), {"--json", "counter"});
    EXPECT_EXIT_STATUS(counter, Exit::kOk);
    // The closing quote is left out of the searched text because the last digit of the seconds
    // depends on how long the runs took.
    EXPECT_NE(counter.out.find("\"counter\":\"2024/02/29 23:59:5"), std::string::npos)
        << counter.out;
    const auto reqs = board.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(text_of(reqs[0].bytes), std::string("RTC C00,2024/02/29 23:59:50") + '\0');
    EXPECT_EQ(text_of(reqs[2].bytes), std::string("RTC C02") + '\0');
}

TEST(Pty, ShowKeepsItsRequestsApartAndReportsTheDifferences) {
    FakeBoard board;
    // The sync brings both clocks to the host's time, which makes the differences below
    // predictable. If it failed, the rest would say nothing, so the test ends here.
    ASSERT_EQ(rtcctl_run(board.path(), {"sync"}).status, 0);
    // Moves the counter alone, so that the RTC line must stay at +0 s while the counter line shows
    // +3 s. A program that mixed up the two replies would fail here.
    board.shift_counter(seconds{3});
    const Outcome o = rtcctl_run(board.path(), {"show"});
    EXPECT_EXIT_STATUS(o, Exit::kOk);
    EXPECT_TRUE(std::regex_search(o.out, std::regex("\nRTC +[0-9/]+ [0-9:]+  \\+0 s\n"))) << o.out;
    EXPECT_TRUE(std::regex_search(o.out, std::regex("\ncounter +[0-9/]+ [0-9:]+  \\+3 s\n")))
        << o.out;
    const auto reqs = board.requests();
    ASSERT_EQ(reqs.size(), 3u);  // the sync, then two, not one merged request
    EXPECT_EQ(text_of(reqs[1].bytes), std::string("RTC C01") + '\0');
    EXPECT_EQ(text_of(reqs[2].bytes), std::string("RTC C02") + '\0');
    // Measured from the last byte of one request to the first byte of the next. The board takes 50
    // ms of silence as the end of a request, so a shorter gap could join the two.
    EXPECT_GT(reqs[2].first - reqs[1].last, milliseconds{50});
}

// `set now` is `sync` in other words: both land the set on a host second. A landing off by
// 20 to 60 ms is the host waking rtcctl or the fake late (a loaded machine), tried again up
// to twice and said so; one off by more, as a set taken mid-second is, fails at once.
TEST(Pty, SyncAndSetNowLandTheSetOnTheHostsSecond) {
    // The second field is a regular expression that has to match the whole output, newline
    // included.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"sync"}, "board set to [0-9/]+ [0-9:]+ UTC on the host's second\n"},
        {{"set", "now"}, "RTC and counter set to [0-9/]+ [0-9:]+\n"},
    };
    // A landing 20 ms or more off fails, unless the host itself woke the test's own probe
    // late meanwhile, by a tenth of the miss at least: then once more, and after three such
    // tries the case is skipped naming the host.
    constexpr int kTries = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::string excused;
        // There is no condition in the loop head: it ends by the break on a good landing, by the
        // failing assertion or by the skip on the last try.
        for (int attempt = 1;; ++attempt) {
            // Each try gets a fresh board, so the offset read below comes from this run's set and
            // not from an earlier one.
            FakeBoard board;
            // Started before the program and stopped right after it, so that the probe covers the
            // same stretch of time as the landing it may have to excuse.
            HostProbe probe;
            const Outcome o = rtcctl_run(board.path(), c.args);
            probe.stop();
            EXPECT_EXIT_STATUS(o, Exit::kOk);
            EXPECT_TRUE(std::regex_match(o.out, std::regex(c.says))) << o.out;
            // The fake took the text's time at the moment it acted on it: the offset from
            // the host's clock is how far off the landing was.
            const auto off = duration_cast<microseconds>(board.rtc_offset());
            std::cout << "board minus host after " << c.args.front() << ": " << off.count()
                      << " us; host: " << probe.text() << "\n";
            // The offset is in microseconds and may have either sign, so its size is compared:
            // 20'000 is the 20 ms limit.
            if (abs(off.count()) < 20'000) break;
            // What counts as the miss is the part beyond the limit. An offset of -35000 us gives
            // (35000 - 20000) / 1000 = 15.0 ms.
            const double miss_ms = static_cast<double>(abs(off.count()) - 20'000) / 1000.0;
            // A late landing on a host that did keep time is a fault of the program, so it fails
            // on the first try instead of being repeated.
            ASSERT_TRUE(probe.excuses(miss_ms))
                << "the set landed " << off.count()
                << " us off the host's second, more than the host accounts for: " << probe.text();
            // Collects the offset and the probe's report of each excused try, separated by bars,
            // so that the skip message can show them together.
            excused += (excused.empty() ? "" : " | ") + std::to_string(off.count()) + " us off; " +
                       probe.text();
            if (attempt == kTries) {
                GTEST_SKIP() << "off by 20 ms or more " << kTries
                             << " times, each on a host that did not keep time: " << excused;
            }
            std::cout << "the host did not keep time; once more\n";
        }
    }
}

TEST(Pty, WatchPrintsALineASecond) {
    FakeBoard board;
    const Outcome o = rtcctl_run(board.path(), {"--json", "watch", "--count", "3"});
    EXPECT_EXIT_STATUS(o, Exit::kOk);
    // The differences may be negative and are not fixed, since the fake starts in 2000 and the
    // host's clock does not. The braces are escaped because they are repetition marks in a regular
    // expression.
    const std::regex line(
        "\\{\"host\":\"[0-9/: .]+\",\"rtc\":\"2000/01/01 00:00:0[0-9]\",\"rtc_diff\":-?[0-9]+,"
        "\"counter\":\"2000/01/01 00:00:0[0-9]\",\"counter_diff\":-?[0-9]+\\}\n");
    std::string rest = o.out;
    std::smatch m;
    int lines = 0;
    while (std::regex_search(rest, m, line)) {
        ++lines;
        // The match m points into rest, so it must not be used after this assignment until the
        // next search has filled it again.
        rest = m.suffix();
    }
    EXPECT_EQ(lines, 3) << o.out;
    // Each line needs one RTC read and one counter read: 3 * 2 = 6 requests.
    EXPECT_EQ(board.requests().size(), 6u);
    // Three lines on successive host seconds have two whole seconds between the first and the
    // last, however soon the first one comes.
    EXPECT_GE(o.took, milliseconds{2000});  // one line per host second
}

TEST(Pty, SendPrintsTheEcho) {
    FakeBoard board;
    const Outcome o = rtcctl_run(board.path(), {"send", "hello board"});
    EXPECT_EXIT_STATUS(o, Exit::kOk);
    // The fake returns the request whole, terminator included. The output is escaped, so the 0
    // byte appears as a backslash and a 0 before the line's own newline.
    EXPECT_EQ(o.out, "hello board\\0\n");
    // With -e the escapes in the argument become bytes before sending, and the reply is escaped
    // again for printing. The output therefore looks like the argument although four bytes went
    // over the line.
    const Outcome raw = rtcctl_run(board.path(), {"send", "--no-nul", "-e", "a\\r\\n\\x7f"});
    EXPECT_EQ(raw.out, "a\\r\\n\\x7f\n");
    const auto reqs = board.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(text_of(reqs[0].bytes), std::string("hello board") + '\0');
    EXPECT_EQ(text_of(reqs[1].bytes), "a\r\n\x7f");
}

// The board keeps 2048 bytes of a request: a longer one would come back cut, and an empty
// one is no request at all. Neither is sent.
TEST(Pty, SendRefusesWhatTheBoardCannotTakeWhole) {
    FakeBoard board;
    // One short of the limit: the terminator makes it 2047 + 1 = 2048 bytes, the longest request
    // that fits.
    const std::string most(2047, 'a');
    const Outcome fits = rtcctl_run(board.path(), {"--json", "send", most});
    EXPECT_EXIT_STATUS(fits, Exit::kOk);
    EXPECT_NE(fits.out.find("\"length\":2048"), std::string::npos) << fits.out.substr(0, 80);
    // Without the terminator the text itself may have 2048 bytes, so one more letter still fits.
    const Outcome fits_raw = rtcctl_run(board.path(), {"--json", "send", "--no-nul", most + 'b'});
    EXPECT_EXIT_STATUS(fits_raw, Exit::kOk);
    EXPECT_NE(fits_raw.out.find("\"length\":2048"), std::string::npos);
    ASSERT_EQ(board.requests().size(), 2u);

    // The first two rows are one byte over by either route: 2048 + 1 with the terminator, and 2047
    // + 2 without it. The empty rows use --no-nul because a terminator would make even an empty
    // text one byte long.
    struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"send", most + 'b'}, "2049 bytes with its 0 byte; the board takes at most 2048 bytes"},
        {{"send", "--no-nul", most + "bc"}, "2049 bytes; the board takes at most 2048 bytes"},
        {{"send", "-e", std::string(2048, 'a')}, "the board takes at most 2048 bytes a request"},
        {{"send", "--no-nul", ""}, "nothing to send"},
        {{"send", "--no-nul", "-e", ""}, "nothing to send"},
    };
    for (const auto& c : refused) {
        // With a 10 s time-out a wait for the reply shows far beyond what a busy host takes
        // to start and end the program.
        std::vector<std::string> args{"--timeout", "10000"};
        // The time-out is a general option and stands before the command, so the row's own
        // arguments are added after it.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = rtcctl_run(board.path(), args);
        EXPECT_EXIT_STATUS(o, Exit::kUsage);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_LT(o.took, milliseconds{5000}) << "waited for a reply that cannot come";
    }
    // Still the two accepted requests from above: the refusals happened before anything was
    // written to the port.
    EXPECT_EQ(board.requests().size(), 2u);
}

TEST(Pty, SendShowsARefusalAndFails) {
    FakeBoard board;
    // Unlike set, send passes the text on without checking the date, so month 13 reaches the board
    // and the refusal is the board's own.
    const Outcome o = rtcctl_run(board.path(), {"send", "RTC C00,2024/13/01 00:00:00"});
    EXPECT_EXIT_STATUS(o, Exit::kRefused);
    // The reply goes to stdout as with a successful send, while the explanation goes to stderr. A
    // script can read the one without the other and tell failure by the exit status.
    EXPECT_EQ(o.out, "NG : RTC C00 : Parameter Error\n");
    EXPECT_NE(o.err.find("refused \"RTC C00,2024/13/01 00:00:00\\0\""), std::string::npos) << o.err;
}

TEST(Pty, DatesTheBoardCannotTakeAreNeverSent) {
    FakeBoard board;
    // A text with the right layout but an unusable value ends with kDateRange. One that is no date
    // at all, like "yesterday", is a usage error, and its message shows the expected layout.
    struct {
        const char* arg;
        Exit exit;
        const char* says;
    } cases[] = {
        {"2024/04/31 00:00:00", Exit::kDateRange, "has no day 31"},
        {"2100/01/01 00:00:00", Exit::kDateRange, "outside 2000-2099"},
        {"2134/12/31 23:59:59", Exit::kDateRange, "outside 2000-2099"},
        {"1999/12/31 23:59:59", Exit::kDateRange, "outside 2000-2099"},
        {"2024/01/01 24:00:00", Exit::kDateRange, "not a time of day"},
        {"yesterday", Exit::kUsage, "YYYY/MM/DD hh:mm:ss"},
    };
    for (const auto& c : cases) {
        const Outcome o = rtcctl_run(board.path(), {"set", c.arg});
        EXPECT_EXIT_STATUS(o, c.exit);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.arg << ": " << o.err;
    }
    // One check after the loop covers every row, as they share the board: a single date that
    // slipped through would leave a request here.
    EXPECT_TRUE(board.requests().empty());
}

// One way for the board to misbehave. The reply function gets the request and returns the bytes to
// answer with, or nullopt to stay silent; says is a piece of the message expected on stderr.
struct Fault {
    const char* name;
    std::vector<std::string> args;
    std::function<std::optional<Bytes>(const Bytes&)> reply;
    Exit exit;
    const char* says;
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class BrokenBoard : public ::testing::TestWithParam<Fault> {};

TEST_P(BrokenBoard, GivesItsOwnExitStatus) {
    FakeBoard board;
    // Must come before the program runs, or the fake would answer the request in its normal way.
    board.set_responder(GetParam().reply);
    const Outcome o = rtcctl_run(board.path(), GetParam().args);
    EXPECT_EXIT_STATUS(o, GetParam().exit);
    EXPECT_NE(o.err.find(GetParam().says), std::string::npos) << o.err;
    // Bounds the silent and the flooding boards alike: the default time-out has to end the run
    // within 5 s, and endless input must not keep it going.
    EXPECT_LT(o.took, milliseconds{5000});
}

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// The lambda owns its copy of the text, so the reply outlives the temporary strings in the table.
// The return type is spelled out because the function promises an optional, and the request is
// ignored.
auto fixed(std::string s) {
    return [s = std::move(s)](const Bytes&) -> std::optional<Bytes> { return bytes(s); };
}

// The numbers in the messages follow from the replies: "OK : RTC C01 : 2024/01" is 15 + 7 = 22
// bytes of 34, and a full reply with \r\n is 36. The three sorts of failure keep separate exit
// statuses: silence is kNoReply, an answer that makes no sense is kBadReply, and the board's own
// refusal is kRefused. The flood sends 100000 bytes, far over the 2048 that an echo can have.
INSTANTIATE_TEST_SUITE_P(Table, BrokenBoard,
                         ::testing::Values(Fault{"silent",
                                                 {"get"},
                                                 [](const Bytes&) { return std::nullopt; },
                                                 Exit::kNoReply,
                                                 "no reply"},
                                           Fault{"truncated_read",
                                                 {"get"},
                                                 fixed("OK : RTC C01 : 2024/01"),
                                                 Exit::kBadReply,
                                                 "cut short: 22 of 34"},
                                           Fault{"garbled_read",
                                                 {"counter"},
                                                 fixed("OK : RTC C02 : 2024/01/01 1x:00:00"),
                                                 Exit::kBadReply,
                                                 "no date"},
                                           Fault{"long_read",
                                                 {"get"},
                                                 fixed("OK : RTC C01 : 2024/01/01 10:00:00\r\n"),
                                                 Exit::kBadReply,
                                                 "36 bytes long"},
                                           Fault{"echo_only_firmware",
                                                 {"get"},
                                                 [](const Bytes& r) { return r; },
                                                 Exit::kBadReply,
                                                 "echoed"},
                                           Fault{"refused_set",
                                                 {"set", "2024/01/01 10:00:00"},
                                                 fixed(std::string(kSetRefused)),
                                                 Exit::kRefused,
                                                 "NG : RTC C00 : Parameter Error"},
                                           Fault{"truncated_set",
                                                 {"set", "now"},
                                                 fixed("OK : RTC C00 : Set"),
                                                 Exit::kBadReply,
                                                 "cut short"},
                                           Fault{"rtc_on_a_day_that_does_not_exist",
                                                 {"get"},
                                                 fixed("OK : RTC C01 : 2024/02/30 12:00:00"),
                                                 Exit::kBadReply,
                                                 "impossible date or time: 2024/02 has no day 30"},
                                           Fault{"counter_on_a_day_that_does_not_exist",
                                                 {"counter"},
                                                 fixed("OK : RTC C02 : 2100/02/29 00:00:00"),
                                                 Exit::kBadReply,
                                                 "2100/02 has no day 29"},
                                           Fault{"rtc_past_the_last_second",
                                                 {"--json", "get"},
                                                 fixed("OK : RTC C01 : 2024/02/29 24:00:00"),
                                                 Exit::kBadReply,
                                                 "is not a time of day"},
                                           Fault{"send_to_a_peer_that_floods",
                                                 {"send", "x"},
                                                 fixed(std::string(100'000, 'a')),
                                                 Exit::kBadReply,
                                                 "more than 2048 bytes came back to \"x\\0\""},
                                           Fault{"silent_send",
                                                 {"send", "x"},
                                                 [](const Bytes&) { return std::nullopt; },
                                                 Exit::kNoReply,
                                                 "no reply"}),
                         [](const auto& info) { return info.param.name; });

// The port opens and accepts the request, but nothing answers. The lower bound shows that the
// program waited its full 300 ms, the upper one that it used the given time-out and then stopped.
TEST(Pty, APortNobodyServesTimesOut) {
    SilentPty pty;
    const Outcome o = rtcctl_run(pty.path(), {"--timeout", "300", "get"});
    EXPECT_EXIT_STATUS(o, Exit::kNoReply);
    EXPECT_NE(o.err.find("within 300 ms"), std::string::npos) << o.err;
    EXPECT_GE(o.took, milliseconds{300});
    EXPECT_LT(o.took, milliseconds{3000});
}

TEST(Pty, PortErrorsSayWhatIsWrong) {
    const Outcome missing = rtcctl_run("/dev/rtcctl-no-such-port", {"get"});
    EXPECT_EXIT_STATUS(missing, Exit::kPortMissing);
    EXPECT_NE(missing.err.find("no serial port at /dev/rtcctl-no-such-port"), std::string::npos);

    // /dev/null exists and can be opened, so this gets past the missing-port error and must be
    // caught by the check that the device is a terminal.
    const Outcome not_tty = rtcctl_run("/dev/null", {"get"});
    EXPECT_EXIT_STATUS(not_tty, Exit::kIo);
    EXPECT_NE(not_tty.err.find("not a serial port"), std::string::npos) << not_tty.err;
}

TEST(Pty, PortComesFromTheEnvironmentUnlessGiven) {
    FakeBoard board;
    // Calls run_process directly because rtcctl_run is given a port for the program, which would
    // hide whether the variable is read.
    const Outcome from_env = run_process({RTCCTL_BIN, "get"}, {{"RTCCTL_PORT", board.path()}});
    EXPECT_EXIT_STATUS(from_env, Exit::kOk);
    EXPECT_EQ(board.requests().size(), 1u);
    // The path in the message can have come from the variable alone, since the command line names
    // no port.
    const Outcome missing =
        run_process({RTCCTL_BIN, "get"}, {{"RTCCTL_PORT", "/dev/rtcctl-no-such-port"}});
    EXPECT_NE(missing.err.find("/dev/rtcctl-no-such-port"), std::string::npos) << missing.err;
}

// Every refusal is one line on stderr, exit 2, nothing sent; each value has one form.
TEST(Pty, TheCommandLineIsChecked) {
    FakeBoard board;
    // Numbers have one spelling: no sign, blank, unit, leading zero or hex. "-1" for the count
    // does parse and is refused for its range instead, and the 20 digits of 99999999999999999999
    // exceed even an unsigned 64-bit value.
    struct {
        std::vector<std::string> args;
        const char* says;
    } bad[] = {
        {{}, "no command given; the commands are get, counter, show, set, sync, watch or send"},
        {{"frob"}, "unknown command frob; the commands are get"},
        {{"frobnicate", "--json"}, "unknown command frobnicate"},
        {{"--bogus", "get"}, "unknown option --bogus"},
        {{"get", "now"}, "get takes no argument now"},
        {{"set"}, "set needs a date or now"},
        {{"send"}, "send needs the TEXT to send"},
        {{"--timeout", "0", "get"}, "the time-out is 1 to 600000 ms, not 0"},
        {{"--timeout", "abc", "get"}, "\"abc\" is not a number"},
        {{"--timeout", "100ms", "get"}, "\"100ms\" is not a number"},
        {{"--timeout", " 5", "get"}, "\" 5\" is not a number"},
        {{"--timeout", "5 ", "get"}, "\"5 \" is not a number"},
        {{"--timeout", "+5", "get"}, "\"+5\" is not a number"},
        {{"--timeout", "05", "get"}, "\"05\" is not a number"},
        {{"--timeout", "0x10", "get"}, "\"0x10\" is not a number"},
        {{"--timeout", "", "get"}, "\"\" is not a number"},
        {{"--timeout", "99999999999999999999", "get"}, "is not a number"},
        {{"--timeout", "1", "--timeout", "2", "get"}, "--timeout given more than once"},
        {{"--timeout"}, "--timeout"},
        {{"--port", "", "get"}, "'' is no port"},
        {{"watch", "-n", "-1"}, "the count is 0 (no end) or more lines, not -1"},
        {{"watch", "-n", "x"}, "\"x\" is not a number"},
        {{"watch", "-n", " 2"}, "\" 2\" is not a number"},
    };
    for (const auto& c : bad) {
        // The port of a working board is given first, so a command line accepted by mistake would
        // reach it and show up in the check after the loop.
        std::vector<std::string> argv{RTCCTL_BIN, "--port", board.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome o = run_process(argv, {{"RTCCTL_PORT", ""}});
        // Quotes around each argument make the blanks in rows such as " 5" and "5 " visible in a
        // failure report.
        std::string shown;
        for (const auto& a : c.args) shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        EXPECT_EXIT_STATUS(o, Exit::kUsage);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_TRUE(o.err.starts_with("rtcctl: ")) << o.err;
        // Counting newlines proves that the message is one whole line: neither a usage text after
        // it nor an end without a newline would pass.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_LT(o.err.size(), 200u) << o.err;  // no 300-digit bound
        EXPECT_TRUE(o.out.empty()) << o.out;
    }
    EXPECT_TRUE(board.requests().empty()) << "a refused command line sent something";
    // Help and version are run without a port or a command, so they must be handled before either
    // is demanded.
    const Outcome help = run_process({RTCCTL_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("dialout"), std::string::npos);  // exit statuses are listed
    const Outcome version = run_process({RTCCTL_BIN, "--version"});
    EXPECT_EQ(version.status, 0);
    // The match covers the whole output: the name, two numbers with a dot between them and one
    // newline, with nothing before or after.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("rtcctl [0-9]+\\.[0-9]+\n")))
        << version.out;
}
