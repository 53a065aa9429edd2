// The board's serial command set, as bytes: requests to build, replies to check.
// Nothing here touches a port, so every reply can be checked from a byte string.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtcctl {

using Bytes = std::vector<std::uint8_t>;
using SysSeconds = std::chrono::sys_seconds;

// A date and time as the board writes it: YYYY/MM/DD hh:mm:ss, UTC, no leap seconds.
struct DateTime {
    int year = 2000;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

inline constexpr std::size_t kDateTextLength = 19;
// The years the board takes in a set: its RTC keeps two year digits, 2000-2099.
inline constexpr int kFirstYear = 2000;
inline constexpr int kLastYear = 2099;
// The board keeps the first 2048 bytes of a request and drops the rest; its longest reply,
// the echo of such a request, is as long.
inline constexpr std::size_t kMaxRequest = 2048;
inline constexpr std::size_t kMaxReply = 2048;

inline constexpr std::string_view kGetRtc = "RTC C01";
inline constexpr std::string_view kGetCounter = "RTC C02";
inline constexpr std::string_view kSetPrefix = "RTC C00,";
inline constexpr std::string_view kRtcReplyPrefix = "OK : RTC C01 : 20";
inline constexpr std::string_view kCounterReplyPrefix = "OK : RTC C02 : ";
inline constexpr std::string_view kSetOk = "OK : RTC C00 : Set RTC OK";
inline constexpr std::string_view kSetRefused = "NG : RTC C00 : Parameter Error";
inline constexpr std::size_t kReadReplyLength = 34;

// Text form. parse_date_text checks the layout only (digits and separators).
std::string format_date_text(const DateTime& t);
std::optional<DateTime> parse_date_text(std::string_view text);

// Why the board cannot take this date (years 2000-2099, real calendar days, 24-hour
// clock), or nullopt when it can. The board itself takes 04/31 and shifts it into May,
// so this is checked here before anything is sent.
std::optional<std::string> date_problem(const DateTime& t);
// The same for any year: why this is no day and time of the calendar (2024/02/30, 24:00:00).
std::optional<std::string> calendar_problem(const DateTime& t);

// Conversions; to_sys also takes day 31 of a 30-day month (as the board counts it).
SysSeconds to_sys(const DateTime& t);
DateTime from_sys(SysSeconds s);

// A request on the line: the command text and its terminating 0 byte.
Bytes request(std::string_view text);
Bytes set_request(const DateTime& t);

// Which read a reply answers.
enum class Read { kRtc, kCounter };

// The verdict on a reply.
struct Reply {
    enum class Status { kOk, kRefused, kBad };
    Status status = Status::kBad;
    DateTime value{};     // for a read that is kOk
    std::string problem;  // for kBad: what is wrong, for a person
};

// True once `bytes` hold as much as this reply can have; a reply shorter than that is
// complete only when the line falls silent.
bool read_reply_complete(std::span<const std::uint8_t> bytes);
bool set_reply_complete(std::span<const std::uint8_t> bytes);

Reply parse_read_reply(Read which, std::span<const std::uint8_t> bytes,
                       std::span<const std::uint8_t> sent);
Reply parse_set_reply(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> sent);

// Bytes for a message: printable ASCII as is, the rest as C escapes.
std::string escape(std::span<const std::uint8_t> bytes);
// The inverse for a command line argument: \0 \n \r \t \\ \xNN. nullopt if malformed.
std::optional<Bytes> unescape(std::string_view text);

}  // namespace rtcctl
