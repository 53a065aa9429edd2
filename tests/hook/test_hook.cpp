// The communication job with a hook that claims more than the reply buffer holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Commu_UART2.h"
#include "firmware_run.hpp"
#include "serial_peer.hpp"

namespace {
std::uint16_t g_claimed = 0;
std::uint16_t g_seen_length = 0;
}  // namespace

// Fills the whole reply buffer with a counting pattern and claims `g_claimed` bytes.
uint16_t Execute_Command_UART(uint16_t length, uint8_t*, uint8_t* reply) {
    g_seen_length = length;
    for (int i = 0; i < 2048; ++i) reply[i] = static_cast<uint8_t>(i * 5 + 1);
    return g_claimed;
}

namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 5 + 1);
    return v;
}

struct Case {
    std::uint16_t claimed;
    std::size_t sent;
};

class HookResult : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(HookResult, ReplyIsWhatTheHookClaimsButNeverMoreThanTheBuffer) {
    g_claimed = GetParam().claimed;
    test::FirmwareRun run;
    sim::ScriptedPeer peer{run.board};
    ASSERT_TRUE(run.cpu.run_until_true([&] { return run.board.usart2.listening(); }, 2 * sim::sec));
    peer.send(std::vector<std::uint8_t>{'x', 'y', 'z'});
    run.cpu.run_for(600 * sim::ms);  // 2048 bytes take about 178 ms on the line
    EXPECT_EQ(g_seen_length, 3u);
    EXPECT_EQ(peer.bytes(), pattern(GetParam().sent));
    EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
}

INSTANTIATE_TEST_SUITE_P(Claims, HookResult,
                         ::testing::Values(Case{2048, 2048}, Case{2049, 2048}, Case{65535, 2048},
                                           Case{5, 5}),
                         [](const auto& info) {
                             return "Claims" + std::to_string(info.param.claimed);
                         });
