// Line errors through the whole firmware: each kind the line can carry at 8N1 (framing,
// noise, overrun), while the port is idle, while a request arrives and while a reply goes
// out. The broken request gets no reply, the port comes back by itself, and the next
// request is answered normally. (Parity cannot occur at 8N1; the port's parity path is
// covered in the unit tests, with the port set up for even parity.)
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "H_F4_UART2.h"
#include "dual_target.hpp"
#include "serial_peer.hpp"

using namespace sim;
using dual::Cpu;

namespace {

enum class Phase { idle, receiving, sending };

struct ErrorCase {
    const char* name;
    LineFault fault;  // none: an overrun
    Phase phase;
};

void inject(ScriptedPeer& peer, LineFault fault) {
    if (fault == LineFault::none) {
        peer.send_overrun(std::vector<std::uint8_t>{'#', '#'});
    } else {
        peer.send_faulty('#', fault);
    }
}

}  // namespace

class SerialLineError : public ::testing::TestWithParam<std::tuple<Cpu, ErrorCase>> {};

TEST_P(SerialLineError, BrokenRequestGetsNoReplyAndThePortComesBack) {
    const auto [cpu, c] = GetParam();
    const auto fw = dual::boot(cpu);
    ScriptedPeer peer(fw->board());
    ASSERT_TRUE(fw->run_until_true([&] { return fw->board().usart2.listening(); }, 2 * sec));
    const auto got = [&] { return peer.received().size(); };

    std::string reply_before;  // what legitimately came back before the error
    switch (c.phase) {
        case Phase::idle:
            inject(peer, c.fault);
            break;
        case Phase::receiving:
            peer.send(std::string("a request cut short by "));
            inject(peer, c.fault);
            break;
        case Phase::sending: {
            const std::string request(300, 'r');
            peer.send(request);
            ASSERT_TRUE(fw->run_until_true([&] { return got() >= 20; }, 1 * sec));
            inject(peer, c.fault);
            break;
        }
    }
    // Long enough for a reply to the broken request, and for a send cut off by the
    // error to end with its time-out (4 ms per byte).
    fw->run_for(c.phase == Phase::sending ? 1500 * ms : 300 * ms);
    if (c.phase == Phase::sending) {
        // The frame on the line when the port went down is cut short: the peer makes
        // some byte of it. Everything before it is the reply as sent.
        const std::string partial = peer.text();
        ASSERT_GE(partial.size(), 20u);
        EXPECT_LT(partial.size(), 300u) << "the reply stops with the port";
        EXPECT_EQ(partial.substr(0, partial.size() - 1), std::string(partial.size() - 1, 'r'));
        reply_before = partial;
    } else {
        EXPECT_EQ(got(), 0u) << "a reply to the broken request: " << peer.text();
    }
    EXPECT_EQ(fw->get(FW_VAR(GLB_int16_vUART2_InitDone)), 1) << "the port is up again";

    peer.send(std::string("next request"));
    ASSERT_TRUE(fw->run_until_true([&] { return got() >= reply_before.size() + 12; }, 1 * sec));
    fw->run_for(200 * ms);
    EXPECT_EQ(peer.text(), reply_before + "next request");
    EXPECT_LE(peer.errors(), c.phase == Phase::sending ? 1u : 0u);
    EXPECT_TRUE(fw->board().warnings().empty()) << fw->board().warnings_text();
    EXPECT_FALSE(fw->halted()) << fw->trap_text();
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndPhases, SerialLineError,
    ::testing::Combine(
        dual::kBothCpus,
        ::testing::Values(ErrorCase{"framing_idle", LineFault::framing, Phase::idle},
                          ErrorCase{"framing_receiving", LineFault::framing, Phase::receiving},
                          ErrorCase{"framing_sending", LineFault::framing, Phase::sending},
                          ErrorCase{"noise_idle", LineFault::noise, Phase::idle},
                          ErrorCase{"noise_receiving", LineFault::noise, Phase::receiving},
                          ErrorCase{"noise_sending", LineFault::noise, Phase::sending},
                          ErrorCase{"overrun_idle", LineFault::none, Phase::idle},
                          ErrorCase{"overrun_receiving", LineFault::none, Phase::receiving},
                          ErrorCase{"overrun_sending", LineFault::none, Phase::sending})),
    [](const auto& info) {
        return std::string(dual::name(std::get<0>(info.param))) + "_" +
               std::get<1>(info.param).name;
    });
