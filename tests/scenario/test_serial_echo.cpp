// The whole firmware from reset with the scripted peer on USART2's line: requests of
// every size answered with exactly their bytes, at the time and rate the line allows.
// Bytes that are no command come back as they are from the RTC command set too, so the
// chip image answers them the same.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dual_target.hpp"
#include "serial_peer.hpp"

using namespace sim;
using dual::Cpu;

namespace {

// Counting payloads, so that a lost, doubled or reordered byte shows. They start at 0x01,
// well clear of any command's text.
std::vector<std::uint8_t> counting(std::size_t n, unsigned seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// 115200 from PCLK1 = 45 MHz: BRR 391, ten bits a frame.
const Time kFrame = 10 * cycles_to_time(391, 45000000);

struct Session {
    std::unique_ptr<dual::Target> fw;
    ScriptedPeer peer{fw->board()};
    explicit Session(Cpu cpu) : fw(dual::boot(cpu)) {
        EXPECT_TRUE(fw->run_until_true([this] { return fw->board().usart2.listening(); }, 2 * sec));
    }
    ~Session() { EXPECT_FALSE(fw->halted()) << fw->trap_text(); }
    bool wait_for(std::size_t bytes, Time limit) {
        return fw->run_until_true([&] { return peer.received().size() >= bytes; }, limit);
    }
};

class Serial : public ::testing::TestWithParam<Cpu> {};
class SerialEcho : public ::testing::TestWithParam<std::tuple<Cpu, std::size_t>> {};

}  // namespace

TEST_P(SerialEcho, RequestIsAnsweredWithItsBytesSoonAfterTheSilence) {
    const auto [cpu, size] = GetParam();
    Session s(cpu);
    const auto request = counting(size);
    s.peer.send(request);
    const Time request_end = s.peer.line_free_at();
    const std::size_t expected = std::min<std::size_t>(request.size(), 2048);
    ASSERT_TRUE(s.wait_for(expected, 3 * sec));
    s.fw->run_for(300 * ms);  // nothing more comes

    EXPECT_EQ(s.peer.bytes(),
              std::vector<std::uint8_t>(request.begin(), request.begin() + expected));
    EXPECT_EQ(s.peer.errors(), 0u);
    // The request ends 49 to 50 ms after its last byte; the reply starts a few main-loop
    // passes later (on the chip image, after the command set has scanned the message).
    const Time delay = s.peer.received().front().start - request_end;
    EXPECT_GE(delay, 49 * ms);
    EXPECT_LE(delay, 50 * ms + 100 * us) << format_time(delay);
    EXPECT_TRUE(s.fw->board().warnings().empty()) << s.fw->board().warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Sizes, SerialEcho,
                         ::testing::Combine(dual::kBothCpus, ::testing::Values(1, 27, 2048, 3000)),
                         [](const auto& info) {
                             return std::string(dual::name(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_P(Serial, LongReplyLeavesAtLineRate) {
    Session s(GetParam());
    s.peer.send(counting(2048));
    ASSERT_TRUE(s.wait_for(2048, 3 * sec));
    const auto& got = s.peer.received();
    EXPECT_EQ(got[1].start - got[0].start, kFrame);
    // Back to back: the transmit interrupt refills the buffer well within a frame.
    const Time span = got.back().start - got.front().start;
    EXPECT_GE(span, 2047 * kFrame);
    EXPECT_LE(span, 2047 * kFrame + kFrame / 10) << format_time(span);
}

TEST_P(Serial, RequestsArrivingDuringALongReplyAreAnsweredAsOne) {
    Session s(GetParam());
    const auto first = counting(2048);
    s.peer.send(first);
    ASSERT_TRUE(s.wait_for(10, 2 * sec));  // the reply has started
    s.peer.send(std::string("second"));
    s.peer.send(std::string("third"), 60 * ms);  // its own request, by the silence before it
    ASSERT_TRUE(s.wait_for(2048 + 11, 3 * sec));
    s.fw->run_for(300 * ms);
    const auto bytes = s.peer.bytes();
    ASSERT_EQ(bytes.size(), 2048u + 11u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 2048), first);
    EXPECT_EQ(std::string(bytes.begin() + 2048, bytes.end()), "secondthird");
}

// The next request starts right about when the previous one is handed over: gaps swept
// in steps of a few microseconds across the tick where the silence ends. However the
// bytes fall, every byte comes back once, in order.
TEST_P(Serial, NoByteIsLostOrReorderedAroundTheHandOver) {
    Session s(GetParam());
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 120; ++i) {
        const auto request = counting(3, static_cast<unsigned>(3 * i + 1));
        sent.insert(sent.end(), request.begin(), request.end());
        s.peer.send(request, 49 * ms + static_cast<Time>(i) * 9 * us);
    }
    ASSERT_TRUE(s.wait_for(sent.size(), 10 * sec));
    s.fw->run_for(200 * ms);
    EXPECT_EQ(s.peer.bytes(), sent);
    EXPECT_EQ(s.peer.errors(), 0u);
    // The sweep spans the boundary: some requests were joined, others answered alone.
    std::size_t replies = 1;
    const auto& got = s.peer.received();
    for (std::size_t i = 1; i < got.size(); ++i)
        replies += got[i].start - got[i - 1].start > 2 * kFrame;
    EXPECT_GT(replies, 10u);
    EXPECT_LT(replies, 110u);
}

INSTANTIATE_TEST_SUITE_P(BothCpus, Serial, dual::kBothCpus, dual::cpu_name);
