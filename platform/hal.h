// Our own HAL subset for the STM32F446, register level, one implementation for the chip
// and the virtual board. Only the operations and types this firmware uses.
#pragma once

#include "hal_def.h"
#include "hal_cortex.h"
#include "hal_rcc.h"
#include "hal_pwr.h"
#include "hal_gpio.h"
#include "hal_uart.h"
#include "hal_rtc.h"
