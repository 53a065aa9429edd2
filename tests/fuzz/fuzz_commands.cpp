// The command hook on arbitrary messages, on a started-up board. The message sits in a
// buffer of exactly its length, so a read past the message shows under ASan, and so does a
// write past the 2048-byte reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Access_UART_RTC.h"
#include "H_F4_RTC.h"
#include "board.hpp"
#include "main.h"
#include "native_cpu.hpp"

namespace {

constexpr std::size_t kBuffer = 2048;

struct StartedBoard {
    sim::Board board;
    sim::NativeCpu cpu{board};
    StartedBoard() {
        (void)HAL_Init();
        SystemClock_Config();
        MX_RTC_Init();
    }
};

bool starts_with(const std::vector<uint8_t>& reply, const char* text) {
    return std::memcmp(reply.data(), text, std::strlen(text)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static StartedBoard started;
    // The job hands over 1 to 2048 bytes.
    if (size == 0) return 0;
    if (size > kBuffer) size = kBuffer;

    std::vector<uint8_t> message(data, data + size);
    std::vector<uint8_t> reply(kBuffer);
    const uint16_t n =
        Execute_Command_UART(static_cast<uint16_t>(size), message.data(), reply.data());

    if (n > kBuffer) std::abort();
    if (std::memcmp(message.data(), data, size) != 0) std::abort();  // the message is read-only
    const bool echo = n == size && std::memcmp(reply.data(), data, size) == 0;
    const bool answered = (n == 25 && starts_with(reply, "OK : RTC C00 : Set RTC OK")) ||
                          (n == 30 && starts_with(reply, "NG : RTC C00 : Parameter Error")) ||
                          (n == 34 && (starts_with(reply, "OK : RTC C01 : 20") ||
                                       starts_with(reply, "OK : RTC C02 : ")));
    if (echo) return 0;  // an echo may look like an answer; it is right either way
    if (!answered) std::abort();
    // A reply is sent as exactly those bytes: an answer's text holds no 0.
    if (std::memchr(reply.data(), 0, n) != nullptr) std::abort();
    return 0;
}
