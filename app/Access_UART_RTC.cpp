// The RTC command set.
#include "Access_UART_RTC.h"

#include <cstdio>
#include <cstring>

#include "H_F4_RTC.h"
#include "hal.h"

namespace {

constexpr char kSetTime[] = "RTC C00,";
constexpr char kGetTime[] = "RTC C01";
constexpr char kGetCount[] = "RTC C02";
constexpr char kSetOk[] = "OK : RTC C00 : Set RTC OK";
constexpr char kSetNg[] = "NG : RTC C00 : Parameter Error";
constexpr char kGetTimeHead[] = "OK : RTC C01 : 20";
constexpr char kGetCountHead[] = "OK : RTC C02 : ";

template <std::size_t N>
constexpr uint16_t text_length(const char (&)[N]) {
    return static_cast<uint16_t>(N - 1);
}

constexpr uint16_t kDateTimeAt = text_length(kSetTime);
constexpr uint16_t kDateTimeLength = 19;
constexpr uint16_t kSetTimeEnd = kDateTimeAt + kDateTimeLength;  // where its 0 byte goes
constexpr uint16_t kReadReplyLength = 34;

// A command is its text at the start of the message and a 0 byte at `end`. The buffer
// beyond the message still holds older, longer messages, so only the message itself is
// looked at: it must reach `end`, and a message that stops exactly there counts as if
// its 0 byte had been sent.
template <std::size_t N>
bool is_command(uint16_t length, const uint8_t* message, const char (&text)[N], uint16_t end) {
    if (length < end) return false;
    if (std::memcmp(message, text, text_length(text)) != 0) return false;
    return length == end || message[end] == 0;
}

// One copy for every reply text: expanded in place at each, the copies cost more flash.
[[gnu::noinline]] uint16_t copy_text(uint8_t* reply, const char* text, uint16_t length) {
    std::memcpy(reply, text, length);
    return length;
}

template <std::size_t N>
uint16_t put_text(uint8_t* reply, const char (&text)[N]) {
    return copy_text(reply, text, text_length(text));
}

}  // namespace

uint16_t Execute_Command_UART(uint16_t length, uint8_t* message, uint8_t* reply) {
    return Execute_Command_RTC(length, message, reply);
}

uint16_t Execute_Command_RTC(uint16_t length, uint8_t* message, uint8_t* reply) {
    if (is_command(length, message, kSetTime, kSetTimeEnd)) {
        return ComActSetTime(message, reply);
    }
    if (is_command(length, message, kGetTime, text_length(kGetTime))) {
        return ComActGetTime(reply);
    }
    if (is_command(length, message, kGetCount, text_length(kGetCount))) {
        return ComActGetTimeFromCounter(reply);
    }
    for (uint16_t i = 0; i < length; i++) {
        reply[i] = message[i];
    }
    return length;
}

// Out of line: folded into the command dispatch it made the image larger.
[[gnu::noinline]] uint16_t ComActSetTime(uint8_t* message, uint8_t* reply) {
    if (SetRTC_DateTime(&message[kDateTimeAt]) == 0) {
        return put_text(reply, kSetOk);
    }
    return put_text(reply, kSetNg);
}

uint16_t ComActGetTime(uint8_t* reply) {
    // Time first: reading it holds the date registers until the date is read, so the two
    // belong to the same second.
    (void)HAL_RTC_GetTime(&Handle_RTC, &RTC_TimeStructure, RTC_FORMAT_BIN);
    (void)HAL_RTC_GetDate(&Handle_RTC, &RTC_DateStructure, RTC_FORMAT_BIN);

    constexpr uint16_t kGroup = 8;  // each number group: 8 characters, then a space or 0
    // The fields are 8-bit, three digits at most: a group with its 0 never passes 12
    // bytes, far inside the reply buffer, so the unbounded form is safe here.
    uint16_t at = put_text(reply, kGetTimeHead);
    (void)std::sprintf(reinterpret_cast<char*>(&reply[at]), "%02d/%02d/%02d",
                       RTC_DateStructure.Year, RTC_DateStructure.Month, RTC_DateStructure.Date);
    at += kGroup + 1;
    (void)std::sprintf(reinterpret_cast<char*>(&reply[at]), "%02d:%02d:%02d",
                       RTC_TimeStructure.Hours, RTC_TimeStructure.Minutes,
                       RTC_TimeStructure.Seconds);
    reply[at - 1] = ' ';
    reply[kReadReplyLength] = 0;
    return kReadReplyLength;
}

uint16_t ComActGetTimeFromCounter(uint8_t* reply) {
    const uint32_t count = GLB_uint32_vCountRTC;
    const uint16_t at = put_text(reply, kGetCountHead);
    ConvUlongSecToTimeString(count, &reply[at]);
    return kReadReplyLength;
}
