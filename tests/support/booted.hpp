// A fresh board with the firmware's start-up run up to the main loop, in direct mode: the
// test's own thread is the CPU and calls firmware functions itself.
#pragma once

#include "H_F4_RTC.h"
#include "board.hpp"
#include "main.h"
#include "native_cpu.hpp"

namespace test {

struct Booted {
    sim::Board board;
    sim::NativeCpu cpu{board};
    Booted() {
        (void)HAL_Init();
        SystemClock_Config();
        MX_RTC_Init();
    }
};

}  // namespace test
