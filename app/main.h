// Start-up, clock set-up and the error trap.
#pragma once

#include "hal.h"

extern "C" [[noreturn]] void Error_Handler(void);
void SystemClock_Config(void);
