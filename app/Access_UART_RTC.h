// The RTC command set: the command hook that turns one received message into one reply.
//   "RTC C00,YYYY/MM/DD hh:mm:ss"  sets the RTC and the second counter
//   "RTC C01"                      reports the RTC's date and time
//   "RTC C02"                      reports the second counter as a date and time
// each sent with a 0 byte after its text; any other message is echoed.
#pragma once

#include <cstdint>

#include "Commu_UART2.h"

// Same contract as Execute_Command_UART: the message is `length` bytes, not terminated;
// the reply is written from byte 0 of a 2048-byte buffer and its length returned.
uint16_t Execute_Command_RTC(uint16_t length, uint8_t* message, uint8_t* reply);

// 25 with "OK : RTC C00 : Set RTC OK", 30 with "NG : RTC C00 : Parameter Error".
// Reads the 19-character date-time text at message byte 8.
uint16_t ComActSetTime(uint8_t* message, uint8_t* reply);
// 34: "OK : RTC C01 : 20yy/mm/dd hh:mm:ss", a 0 after it (not counted).
uint16_t ComActGetTime(uint8_t* reply);
// 34: "OK : RTC C02 : " and the second counter as a date-time text, a 0 after it.
uint16_t ComActGetTimeFromCounter(uint8_t* reply);
