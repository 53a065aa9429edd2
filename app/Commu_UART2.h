// The communication job: brings USART2 up, takes one message, turns it into a reply
// through the command hook, sends the reply, starts over.
#pragma once

#include <cstdint>

#include "H_F4_UART2.h"

extern uint8_t GLB_uint8_ReceiveData_UART2[UART2_BUFFER_SIZE];

// Prepares the port's variables and initialises USART2: 0 on success, 1 on failure.
int Init_Commu_UART2(uint32_t baud_rate);
// Job: -1 busy, 0 reply sent, 1 init failed / reply not sent / unknown job number,
// -2 port found down while waiting (it is initialised again on the next pass).
int Commu_UART2(uint8_t* job);
// The command hook: `length` bytes of `message` (1 to 2048, not terminated) in, the reply
// written to `reply` (2048 bytes) from byte 0, its length out. The default here echoes;
// a module that defines the hook replaces it.
uint16_t Execute_Command_UART(uint16_t length, uint8_t* message, uint8_t* reply);
