// Millisecond interval waits against the 1 ms tick.
#pragma once

#include <cstdint>

// Cooperative wait: poll until it returns something other than -1.
//   job 0: start (reads the tick into *tikstart), result -1
//   job 1: -1 while elapsed <= interval, then 0 and job back to 0
//   other: 1, job back to 0, tick not read
int Wait_mSec_Seq(uint8_t* job, uint32_t* tikstart, uint32_t interval);

// Blocking wait; never from an interrupt handler or with interrupts masked.
void Wait_mSec(uint32_t interval);
