#include "protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rtcctl {
namespace {

using namespace std::chrono;

// Offsets of the fields in YYYY/MM/DD hh:mm:ss.
constexpr std::size_t kDigitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
constexpr struct {
    std::size_t at;
    char c;
} kSeparators[] = {{4, '/'}, {7, '/'}, {10, ' '}, {13, ':'}, {16, ':'}};

// Both read replies carry the date text from this byte on; the RTC reply's fixed "20"
// century is part of it.
constexpr std::size_t kReplyTextAt = 15;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    const std::size_t n = std::min(bytes.size(), prefix.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                      prefix.begin());
}

bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() == text.size() && starts_with(bytes, text);
}

bool is_echo(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> sent) {
    return !sent.empty() && std::ranges::equal(bytes, sent);
}

Reply bad(std::string problem) {
    return Reply{Reply::Status::kBad, {}, std::move(problem)};
}

constexpr std::string_view kEchoed =
    "the board echoed the request back: its firmware does not answer this command";

}  // namespace

std::string format_date_text(const DateTime& t) {
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

std::optional<DateTime> parse_date_text(std::string_view s) {
    if (s.size() != kDateTextLength) return std::nullopt;
    for (std::size_t at : kDigitAt) {
        if (s[at] < '0' || s[at] > '9') return std::nullopt;
    }
    for (auto sep : kSeparators) {
        if (s[sep.at] != sep.c) return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    return DateTime{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
}

std::optional<std::string> date_problem(const DateTime& t) {
    if (t.year < kFirstYear || t.year > kLastYear) {
        return fmt::format("year {} is outside {}-{}, the years its RTC holds", t.year, kFirstYear,
                           kLastYear);
    }
    return calendar_problem(t);
}

std::optional<std::string> calendar_problem(const DateTime& t) {
    if (t.month < 1 || t.month > 12) return fmt::format("month {:02} does not exist", t.month);
    const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)},
                             day{static_cast<unsigned>(std::max(t.day, 0))}};
    if (t.day < 1 || !ymd.ok()) {
        return fmt::format("{:04}/{:02} has no day {:02}", t.year, t.month, t.day);
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 59) {
        return fmt::format("{:02}:{:02}:{:02} is not a time of day", t.hour, t.minute, t.second);
    }
    return std::nullopt;
}

SysSeconds to_sys(const DateTime& t) {
    const sys_days first{year{t.year} / month{static_cast<unsigned>(t.month)} / 1};
    return first + days{t.day - 1} + hours{t.hour} + minutes{t.minute} + seconds{t.second};
}

DateTime from_sys(SysSeconds s) {
    const sys_days d = floor<days>(s);
    const year_month_day ymd{d};
    const hh_mm_ss hms{s - d};
    return DateTime{int(ymd.year()),
                    static_cast<int>(unsigned(ymd.month())),
                    static_cast<int>(unsigned(ymd.day())),
                    static_cast<int>(hms.hours().count()),
                    static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count())};
}

Bytes request(std::string_view text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

Bytes set_request(const DateTime& t) {
    return request(fmt::format("{}{}", kSetPrefix, format_date_text(t)));
}

bool read_reply_complete(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= kReadReplyLength;
}

bool set_reply_complete(std::span<const std::uint8_t> bytes) {
    return equals(bytes, kSetOk) || bytes.size() >= kSetRefused.size();
}

Reply parse_read_reply(Read which, std::span<const std::uint8_t> bytes,
                       std::span<const std::uint8_t> sent) {
    const std::string_view prefix = which == Read::kRtc ? kRtcReplyPrefix : kCounterReplyPrefix;
    if (bytes.empty()) return bad("an empty reply");
    if (is_echo(bytes, sent)) return bad(std::string(kEchoed));
    if (!starts_with(bytes, prefix)) {
        return bad(fmt::format("\"{}\" does not begin with \"{}\"", escape(bytes), prefix));
    }
    if (bytes.size() < kReadReplyLength) {
        return bad(fmt::format("\"{}\" is cut short: {} of {} bytes", escape(bytes), bytes.size(),
                               kReadReplyLength));
    }
    if (bytes.size() > kReadReplyLength) {
        return bad(fmt::format("\"{}\" is {} bytes long, not {}", escape(bytes), bytes.size(),
                               kReadReplyLength));
    }
    const auto text = bytes.subspan(kReplyTextAt);
    const auto t =
        parse_date_text(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!t) return bad(fmt::format("\"{}\" holds no date and time", escape(bytes)));
    // A clock that counts real days never shows one that does not exist.
    if (const auto problem = calendar_problem(*t)) {
        return bad(
            fmt::format("\"{}\" holds an impossible date or time: {}", escape(bytes), *problem));
    }
    return Reply{Reply::Status::kOk, *t, {}};
}

Reply parse_set_reply(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> sent) {
    if (equals(bytes, kSetOk)) return Reply{Reply::Status::kOk, {}, {}};
    if (equals(bytes, kSetRefused)) return Reply{Reply::Status::kRefused, {}, {}};
    if (bytes.empty()) return bad("an empty reply");
    if (is_echo(bytes, sent)) return bad(std::string(kEchoed));
    for (std::string_view full : {kSetOk, kSetRefused}) {
        if (bytes.size() < full.size() && starts_with(bytes, full)) {
            return bad(fmt::format("\"{}\" is cut short: {} of {} bytes", escape(bytes),
                                   bytes.size(), full.size()));
        }
    }
    return bad(
        fmt::format("\"{}\" is neither \"{}\" nor \"{}\"", escape(bytes), kSetOk, kSetRefused));
}

std::string escape(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        switch (b) {
            case 0:
                out += "\\0";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (b >= 0x20 && b < 0x7f) {
                    out += static_cast<char>(b);
                } else {
                    out += fmt::format("\\x{:02x}", b);
                }
        }
    }
    return out;
}

std::optional<Bytes> unescape(std::string_view s) {
    Bytes out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(static_cast<std::uint8_t>(s[i]));
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '0':
                out.push_back(0);
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '"':
                out.push_back('"');
                break;
            case 'x': {
                auto hex = [](char c) -> int {
                    if (c >= '0' && c <= '9') return c - '0';
                    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                    return -1;
                };
                if (i + 2 >= s.size()) return std::nullopt;
                const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace rtcctl
