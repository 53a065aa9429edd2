/*
 * Runs the UART2 command link as a job: set up once, receive a message, pass it to
 * Execute_Command_UART, send the reply, start again. Each call does one step and returns, -1
 * meaning still busy.
 */
#include "Commu_UART2.h"

// Word-aligned like the other two message buffers: whole messages are copied between them,
// a word at a time when both ends are aligned.
alignas(4) uint8_t GLB_uint8_ReceiveData_UART2[UART2_BUFFER_SIZE];

namespace {
constexpr uint32_t kBaudRate = 115200;
constexpr uint32_t kParityNone = 0;
constexpr int16_t kSilenceTicks = 50;
}  // namespace

int Init_Commu_UART2(uint32_t baud_rate) {
    GLB_int16_vUART2_ReceiveEndTime = -1;
    GLB_int16_vUART2_ReceiveEndTimeVal = kSilenceTicks;
    GLB_uint32_BaudRate_UART2 = baud_rate;
    return Initialize_UARTx(USART2, &Handle_UART2, baud_rate, kParityNone, GLB_uint8_Buffer_UART2,
                            &GLB_int16_vUART2_InitDone);
}

int Commu_UART2(uint8_t* job) {
    // Receive and send share this step number; job 0 clears it before each receive.
    static uint8_t STC_uint8_JobNum_UART = 0;
    switch (*job) {
        case 0:
            if (GLB_int16_vUART2_InitDone == 0) {
                // On failure the job stays at 0, so the next call tries the set-up again.
                const int r = Init_Commu_UART2(kBaudRate);
                if (r != 0) return r;
            }
            STC_uint8_JobNum_UART = 0;
            *job = 1;
            return -1;
        case 1: {
            const int16_t n = Receive_UART2(&STC_uint8_JobNum_UART, GLB_uint8_ReceiveData_UART2);
            if (n > 0) {
                const uint16_t length = Execute_Command_UART(
                    static_cast<uint16_t>(n), GLB_uint8_ReceiveData_UART2, GLB_uint8_Tx2_Buffer);
                // A hook that overstates its reply must not make the send read past the
                // buffer.
                GLB_uint16_vTx2_Transfer = length > UART2_BUFFER_SIZE ? UART2_BUFFER_SIZE : length;
                *job = 2;
                return -1;
            }
            // Gives up this receive and goes back through job 0, which repeats the set-up if the
            // done flag has been cleared. Other results of 0 or below keep waiting.
            if (n == -2) {
                *job = 0;
                return -2;
            }
            return -1;
        }
        case 2: {
            const int r = Send_UART2(&STC_uint8_JobNum_UART);
            if (r == -1) return -1;
            *job = 0;
            return r;
        }
        default:
            *job = 0;
            return 1;
    }
}

// Weak, so the definition in Access_UART_RTC.cpp replaces this echo when linked in.
__attribute__((weak)) uint16_t Execute_Command_UART(uint16_t length, uint8_t* message,
                                                    uint8_t* reply) {
    for (uint16_t i = 0; i < length; ++i) reply[i] = message[i];
    return length;
}
