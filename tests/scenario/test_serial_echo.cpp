#include <gtest/gtest.h>

#include "firmware_run.hpp"
#include "serial_peer.hpp"

using namespace sim;

TEST(SerialSmoke, Echo) {
    test::FirmwareRun run;
    ScriptedPeer peer(run.board);
    run.cpu.run_for(1 * sec);
    EXPECT_TRUE(run.board.usart2.listening());
    peer.send(std::string("hello"));
    run.cpu.run_for(200 * ms);
    EXPECT_EQ(peer.text(), "hello");
    for (auto& b : peer.received())
        printf("%s %c ok=%d\n", format_time(b.time).c_str(), b.data, b.ok());
    EXPECT_TRUE(run.board.warnings().empty()) << run.board.warnings_text();
}
