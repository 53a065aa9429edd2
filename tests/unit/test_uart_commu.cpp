// Commu_UART2's steps and results, called pass by pass as main does, with the scripted
// peer on the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Commu_UART2.h"
#include "H_F4_UART2.h"
#include "board.hpp"
#include "hal.h"
#include "native_cpu.hpp"
#include "serial_peer.hpp"

using namespace sim;

namespace {

struct Job {
    Board board;
    NativeCpu cpu{board};
    ScriptedPeer peer{board};
    std::uint8_t job = 0;
    std::vector<int> results;

    Job() { (void)HAL_Init(); }
    // Passes every 50 us of board time until `done` holds or `limit` passes; keeps every
    // result other than -1.
    template <class Done>
    bool run(Done done, Time limit) {
        const Time end = board.now() + limit;
        while (board.now() < end) {
            const int r = Commu_UART2(&job);
            if (r != -1) results.push_back(r);
            if (done()) return true;
            cpu.run_for(50 * us);
        }
        return false;
    }
};

}  // namespace

TEST(CommuJob, FirstPassBringsThePortUpAndMovesToReceiving) {
    Job j;
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 0);
    EXPECT_EQ(Commu_UART2(&j.job), -1);
    EXPECT_EQ(j.job, 1);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 1);
    EXPECT_EQ(GLB_int16_vUART2_ReceiveEndTimeVal, 50);
    EXPECT_EQ(GLB_uint32_BaudRate_UART2, 115200u);
    EXPECT_TRUE(j.board.usart2.listening());
}

TEST(CommuJob, UnknownJobNumberIsResetWithResultOne) {
    Job j;
    j.job = 3;
    EXPECT_EQ(Commu_UART2(&j.job), 1);
    EXPECT_EQ(j.job, 0);
}

TEST(CommuJob, ExchangeEndsWithZeroAndTheJobStartsOver) {
    Job j;
    ASSERT_EQ(Commu_UART2(&j.job), -1);  // up before the host sends
    j.peer.send(std::string("ping"));
    ASSERT_TRUE(j.run([&] { return !j.results.empty(); }, 500 * ms));
    EXPECT_EQ(j.results, (std::vector<int>{0}));
    EXPECT_EQ(j.job, 0);
    EXPECT_EQ(j.peer.text(), "ping");
    EXPECT_EQ(GLB_uint16_vTx2_Transfer, 4);
}

TEST(CommuJob, LineErrorWhileWaitingGivesMinusTwoThenTheNextPassReinitialises) {
    Job j;
    ASSERT_EQ(Commu_UART2(&j.job), -1);
    j.peer.send_faulty('!', LineFault::framing);
    ASSERT_TRUE(j.run([&] { return !j.results.empty(); }, 100 * ms));
    EXPECT_EQ(j.results, (std::vector<int>{-2}));
    EXPECT_EQ(j.job, 0);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 0);
    EXPECT_EQ(Commu_UART2(&j.job), -1);
    EXPECT_EQ(GLB_int16_vUART2_InitDone, 1);
    EXPECT_EQ(GLB_int16_vUART2_ReceiveEndTime, -1) << "the countdown starts afresh";
    j.results.clear();
    j.peer.send(std::string("after"));
    ASSERT_TRUE(j.run([&] { return !j.results.empty(); }, 500 * ms));
    EXPECT_EQ(j.results, (std::vector<int>{0}));
    EXPECT_EQ(j.peer.text(), "after");
    EXPECT_TRUE(j.board.warnings().empty()) << j.board.warnings_text();
}
