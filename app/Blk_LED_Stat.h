// Status LED on PA5 as a heartbeat: a cooperative job, on for one time, off for another.
#pragma once

#include <cstdint>

extern uint16_t GLB_uint16_Time_LED_Stat_ON;   // ms
extern uint16_t GLB_uint16_Time_LED_Stat_OFF;  // ms
// 1 once the LED pin has been set up; any other value: set it up on the next start.
extern int16_t GLB_int16_LED_Stat_Init_Done;
// 1: the next call of either job begins a new cycle, LED on.
extern int16_t GLB_int16_Restart_LED_Stat;

void Init_LED_Stat(void);
void Status_LED_ON(void);
void Status_LED_OFF(void);

// Blinks for ever: -1 on every call, 1 (job back to 0) for a job number it does not know.
int Blk_LED_Stat_with_Init(uint8_t* job, uint32_t on_time, uint32_t off_time);
// One cycle: -1 while it runs, 0 at the end of the off-time, 1 for an unknown job number.
// The pin must have been set up already.
int Blk_LED_Stat(uint8_t* job, uint32_t on_time, uint32_t off_time);
