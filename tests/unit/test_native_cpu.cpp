// The native CPU's hand-over between the driver and the firmware's own stack.
#include <gtest/gtest.h>

#include <stdexcept>

#include "board.hpp"
#include "hw.hpp"
#include "native_cpu.hpp"

using namespace sim;

namespace {

int g_polls = 0;
bool g_unwound = false;

struct SetsOnUnwind {
    ~SetsOnUnwind() { g_unwound = true; }
};

void counting_main() {
    SetsOnUnwind guard;
    for (;;) {
        ++g_polls;
        hw::poll();
    }
}

// Polling with nothing due jumps a millisecond at a time: 100 polls take about 8 ms.
void throwing_main() {
    for (int i = 0; i < 100; ++i) hw::poll();
    throw std::runtime_error("firmware gave up");
}

void returning_main() {
    for (int i = 0; i < 100; ++i) hw::poll();
}

// Frames far larger than a small fiber stack would hold, touched at both ends.
int deep(int n) {
    volatile char frame[16 * 1024];
    frame[0] = static_cast<char>(n);
    frame[sizeof frame - 1] = static_cast<char>(n);
    if (n == 0) {
        hw::poll();
        return frame[0];
    }
    return deep(n - 1) + frame[sizeof frame - 1];
}
void deep_main() {
    for (;;) (void)deep(200);
}

}  // namespace

TEST(NativeCpuHandOver, FirmwareResumesWhereItLeftOffAndUnwindsWhenTheCpuGoes) {
    g_polls = 0;
    g_unwound = false;
    {
        Board board;
        NativeCpu cpu(board);
        cpu.start(counting_main);
        EXPECT_EQ(g_polls, 0) << "the firmware runs only when given board time";
        cpu.run_for(10 * us);
        const int first = g_polls;
        EXPECT_GT(first, 0);
        EXPECT_EQ(board.now(), 10 * us);
        cpu.run_for(10 * us);
        EXPECT_GT(g_polls, first);
        EXPECT_EQ(board.now(), 20 * us);
        EXPECT_FALSE(g_unwound);
    }
    EXPECT_TRUE(g_unwound) << "the firmware's locals were not destroyed with the CPU";
}

TEST(NativeCpuHandOver, AnExceptionFromTheFirmwareReachesTheDriver) {
    Board board;
    NativeCpu cpu(board);
    cpu.start(throwing_main);
    EXPECT_THROW(
        {
            try {
                cpu.run_for(50 * ms);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "firmware gave up");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(cpu.finished());
}

TEST(NativeCpuHandOver, AFirmwareThatReturnsLeavesTheBoardRunning) {
    Board board;
    NativeCpu cpu(board);
    cpu.start(returning_main);
    cpu.run_for(50 * ms);
    EXPECT_TRUE(cpu.finished());
    cpu.run_for(5 * ms);
    EXPECT_EQ(board.now(), 55 * ms);
}

TEST(NativeCpuHandOver, TheFirmwareStackHoldsMegabytesOfFrames) {
    Board board;
    NativeCpu cpu(board);
    cpu.start(deep_main);
    cpu.run_for(100 * us);
    EXPECT_EQ(board.now(), 100 * us);
    EXPECT_FALSE(cpu.halted());
}

TEST(NativeCpuHandOver, ATrapOnTheFirmwareStackHaltsAndTheCpuStillGoesCleanly) {
    Board board;
    NativeCpu cpu(board);
    cpu.start([] {
        hw::poll();
        hw::trap("Error_Handler");
    });
    cpu.run_for(1 * ms);
    ASSERT_TRUE(cpu.halted());
    EXPECT_EQ(cpu.trap()->handler, "Error_Handler");
    cpu.run_for(1 * ms);
    EXPECT_EQ(board.now(), 2 * ms);
}

// What a system reset on the native CPU rests on: the firmware's stack goes (its locals
// destroyed), a trap is forgotten, and the next start runs the entry from its beginning.
TEST(NativeCpuHandOver, StopUnwindsTheFirmwareAndAStartRunsItAfresh) {
    Board board;
    NativeCpu cpu(board);
    g_polls = 0;
    g_unwound = false;
    cpu.start(counting_main);
    cpu.run_for(10 * us);
    ASSERT_GT(g_polls, 0);
    cpu.stop();
    EXPECT_TRUE(g_unwound) << "the firmware's locals were not destroyed by stop()";
    EXPECT_FALSE(cpu.started());
    // Stopped, the core is idle: board time passes and the firmware does not run.
    const int stopped_at = g_polls;
    cpu.run_for(10 * us);
    EXPECT_EQ(g_polls, stopped_at);

    // A trapped firmware: stop() forgets the trap, and the new start runs.
    cpu.start([] { hw::trap("Error_Handler"); });
    cpu.run_for(1 * ms);
    ASSERT_TRUE(cpu.halted());
    cpu.stop();
    EXPECT_FALSE(cpu.halted());
    g_polls = 0;
    g_unwound = false;
    cpu.start(counting_main);
    cpu.run_for(10 * us);
    EXPECT_GT(g_polls, 0) << "the firmware did not start again";
    EXPECT_FALSE(cpu.halted());
}
