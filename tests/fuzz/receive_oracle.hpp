// What the firmware must have answered, given what its serial port heard and what came
// back on the line: an oracle for the receive path, written from the protocol's rules and
// not from the firmware's code.
//
// The rules it holds the transcript to:
//  - A request is every byte the port took since the last hand-over. It is complete on the
//    50th 1 ms tick without a byte, so after more than 49 and at most 50 ms of silence;
//    the firmware then takes it within a few main-loop passes, or as soon as it is done
//    sending the previous reply. Bytes that keep coming while it sends join the request.
//  - Each request gets one reply, exactly: its echo (the first 2048 bytes), or for a
//    command the reply of the command set, read from the request alone.
//  - A line error (framing, noise, overrun) discards the request being received and any
//    complete one not yet taken: no reply. A reply on the line when it strikes stops; the
//    send then ends with its time-out, 4 ms a byte, before the port comes back.
//  - The clocks: the RTC (two year digits, 2000-2099, then 2000 again) and the second
//    counter, which rolls over with it, both go on from the last accepted set, or from
//    start-up; a read is checked
//    to within a second either way, since neither phase is the line's to see.
// Where a gap sits in the 49-50 ms band, either outcome is right, and the oracle takes
// whichever the firmware chose.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "date_text.hpp"
#include "time.hpp"

namespace fuzz {

using sim::Time;
using Bytes = std::vector<std::uint8_t>;

// A frame as USART2 received it: at the time the firmware can first take it (the stop bit,
// or the end of a stall of its interrupt). `error`: a framing or noise error on it, or the
// overrun that lost it.
struct Heard {
    Time at = 0;
    std::uint8_t data = 0;
    bool error = false;
};

// A frame of a reply as the host sampled it.
struct Sent {
    Time start = 0;
    std::uint8_t data = 0;
    bool ok = true;
};

// Where both clocks stood at a known board time.
struct Clocks {
    std::uint32_t count = 0;  // seconds since 2000-01-01 00:00:00
    Time at = 0;
};

inline constexpr Time kSilenceMin = 49 * sim::ms;  // the 50th tick comes after more than this
inline constexpr Time kSilenceMax = 50 * sim::ms;
inline constexpr Time kPasses = 300 * sim::us;  // a few main-loop passes, with room to spare
// Setting the RTC waits for its initialisation mode and its shadow registers, some
// cycles of the 32.768 kHz clock each, before the reply can start.
inline constexpr Time kSetTakes = 1500 * sim::us;
// A byte this close before a reply came after its hand-over: the request's last byte is
// 49 ms older than that, and the hook takes less.
inline constexpr Time kAfterHandOver = 1600 * sim::us;
inline constexpr Time kStall = 300 * sim::us;      // a held interrupt can stall a reply this long
inline constexpr Time kReplyFrame = 87 * sim::us;  // 10 bits at the port's 115089 baud, and a bit
inline constexpr std::size_t kMaxRequest = 2048;
inline constexpr Time kSendTimeoutPerByte = 4 * sim::ms;
inline constexpr std::uint32_t kRtcCentury = 36525u * 86400u;  // 2000-01-01 .. 2100-01-01

// The set-time text's second count, if the firmware takes it: the 14 digit places all
// '0'-'9', the year 2000-2099, a day its month has, a time of day.
inline std::optional<std::uint32_t> accepted_set(const std::uint8_t* t) {
    using namespace std::chrono;
    static constexpr int kPlaces[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (int p : kPlaces) {
        if (t[p] < '0' || t[p] > '9') return std::nullopt;
    }
    const auto num = [t](int at, int len) {
        int v = 0;
        for (int i = at; i < at + len; i++) v = 10 * v + (t[i] - '0');
        return v;
    };
    const year_month_day ymd{year{num(0, 4)}, month{unsigned(num(5, 2))}, day{unsigned(num(8, 2))}};
    if (int(ymd.year()) < 2000 || int(ymd.year()) > 2099 || !ymd.ok()) return std::nullopt;
    const int h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    const auto since = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} -
                       sys_seconds{sys_days{2000y / January / 1}};
    return static_cast<std::uint32_t>(since.count());
}

inline std::string count_text(std::uint32_t count) {
    using namespace std::chrono;
    return test::date_text(sys_seconds{sys_days{2000y / January / 1}} + seconds{count});
}

// A command is its text at the start of the request and a 0 right after it, or the
// request ends there.
inline bool is_command(const Bytes& m, std::string_view text, std::size_t end) {
    if (m.size() < end || !std::equal(text.begin(), text.end(), m.begin())) return false;
    return m.size() == end || m[end] == 0;
}

class ReceiveOracle {
  public:
    explicit ReceiveOracle(Clocks clocks) : clocks_(clocks) {}

    // Checks one stretch of the line that began with the port up, nothing pending and the
    // firmware receiving, at `begin`, and ended in the same state. "" when every rule held.
    std::string check(const std::vector<Heard>& heard, const std::vector<Sent>& sent, Time begin) {
        pending_.clear();
        ready_at_ = begin;
        last_byte_ = 0;
        replying_ = {};
        std::size_t h = 0, s = 0;
        while (h < heard.size() || s < sent.size()) {
            const Time next_reply = s < sent.size() ? sent[s].start - kAfterHandOver : ~Time{0};
            if (h < heard.size() && heard[h].at < next_reply) {
                if (!byte(heard[h])) return problem_;
                h++;
            } else {
                const std::size_t used = reply(sent, s, heard, h);
                if (used == 0) return problem_;
                s += used;
            }
        }
        if (!pending_.empty()) {
            return fail("a request of " + std::to_string(pending_.size()) + " bytes, complete at " +
                        ms(last_byte_ + kSilenceMax) + ", never got a reply");
        }
        return {};
    }

    const Clocks& clocks() const { return clocks_; }
    const Bytes& last_request() const { return last_request_; }
    std::uint64_t replies() const { return replies_; }
    std::uint64_t broken() const { return broken_; }
    std::uint64_t errors() const { return errors_; }

  private:
    struct Replying {
        Time start = 0;
        std::size_t length = 0;
        Time ends = 0;  // when its last frame would end, sent without a stall
    };

    static std::string ms(Time t) {
        char b[32];
        std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(t) / sim::sec);
        return b;
    }
    std::string fail(std::string what) {
        problem_ = std::move(what);
        return problem_;
    }

    // The latest the firmware may take the pending request.
    Time deadline() const {
        const Time hook = is_command(pending_, "RTC C00,", 27) ? kSetTakes : 0;
        return std::max(last_byte_ + kSilenceMax, ready_at_) + kPasses + hook;
    }

    bool byte(const Heard& b) {
        if (!pending_.empty() && b.at > deadline()) {
            fail("a request of " + std::to_string(pending_.size()) + " bytes, complete at " +
                 ms(last_byte_ + kSilenceMax) + ", had no reply when a byte came at " + ms(b.at));
            return false;
        }
        if (b.error) {
            errors_++;
            if (!pending_.empty()) broken_++;
            pending_.clear();
            // A reply cut off here ends with the send's time-out; only then is the port
            // brought up again.
            const bool cut =
                replying_.length > 0 && b.at >= replying_.start && b.at <= replying_.ends + kStall;
            const Time up =
                cut ? replying_.start + replying_.length * kSendTimeoutPerByte + sim::ms + kPasses
                    : b.at + kPasses;
            ready_at_ = std::max(ready_at_, up);
            return true;
        }
        if (pending_.size() < kMaxRequest) pending_.push_back(b.data);
        last_byte_ = b.at;
        return true;
    }

    // The replies the firmware may give to `m`, taken at `at`; more than one only for the
    // reads, whose second is known to within one.
    std::vector<std::string> expected(const Bytes& m, Time at, std::optional<std::uint32_t>& set) {
        set.reset();
        if (is_command(m, "RTC C00,", 27)) {
            set = accepted_set(&m[8]);
            return {set ? "OK : RTC C00 : Set RTC OK" : "NG : RTC C00 : Parameter Error"};
        }
        const bool rtc = is_command(m, "RTC C01", 7);
        if (rtc || is_command(m, "RTC C02", 7)) {
            std::vector<std::string> texts;
            const std::int64_t d = static_cast<std::int64_t>((at - clocks_.at) / sim::sec);
            for (std::int64_t k = std::max<std::int64_t>(d - 1, 0); k <= d + 1; k++) {
                const std::uint64_t c = clocks_.count + static_cast<std::uint64_t>(k);
                texts.push_back((rtc ? "OK : RTC C01 : " : "OK : RTC C02 : ") +
                                count_text(static_cast<std::uint32_t>(c % kRtcCentury)));
            }
            return texts;
        }
        return {std::string(m.begin(), m.end())};
    }

    // The reply that begins at sent[s]; returns how many frames it took, 0 on a fault.
    std::size_t reply(const std::vector<Sent>& sent, std::size_t s, const std::vector<Heard>& heard,
                      std::size_t h) {
        const Time start = sent[s].start;
        if (pending_.empty()) {
            fail("a reply at " + ms(start) + " with no request before it");
            return 0;
        }
        if (start < last_byte_ + kSilenceMin) {
            fail("a reply at " + ms(start) + " after only " + ms(start - last_byte_) +
                 " of silence");
            return 0;
        }
        std::optional<std::uint32_t> set;
        const std::vector<std::string> want = expected(pending_, start, set);
        if (start > deadline()) {
            fail("the reply at " + ms(start) + " came late: the request was complete at " +
                 ms(last_byte_ + kSilenceMax) + ", the firmware free at " + ms(ready_at_));
            return 0;
        }
        const std::size_t length = want.front().size();

        // A line error while it goes out may cut it short.
        const Time ends = start + length * kReplyFrame;
        bool may_cut = false;
        for (std::size_t i = h; i < heard.size() && heard[i].at <= ends + kStall; i++) {
            if (heard[i].error) may_cut = true;
        }

        std::size_t n = 1;
        while (n < length && s + n < sent.size() &&
               sent[s + n].start <= sent[s + n - 1].start + kReplyFrame + kStall) {
            n++;
        }
        std::string got;
        for (std::size_t i = 0; i < n; i++) got.push_back(static_cast<char>(sent[s + i].data));
        const auto matches = [&](const std::string& w) {
            if (n == length && got == w) return true;
            // Cut: what came is the reply's beginning, but for a last frame sent part way.
            return may_cut && got.compare(0, n - 1, w, 0, n - 1) == 0;
        };
        if (std::none_of(want.begin(), want.end(), matches)) {
            std::string shown;
            for (unsigned char c : got.substr(0, 60)) shown += (c >= 0x20 && c < 0x7f) ? c : '.';
            fail("the reply at " + ms(start) + " (" + std::to_string(n) + " bytes: \"" + shown +
                 "\") is not what a request of " + std::to_string(pending_.size()) +
                 " bytes gets (" + std::to_string(length) + " bytes" +
                 (may_cut ? ", or less when cut" : "") + ")");
            return 0;
        }
        for (std::size_t i = 0; i + 1 < n; i++) {
            if (!sent[s + i].ok) {
                fail("a reply byte at " + ms(sent[s + i].start) + " was broken on the line");
                return 0;
            }
        }
        if (set) clocks_ = Clocks{*set, start};
        replies_++;
        last_request_ = pending_;
        pending_.clear();
        replying_ = Replying{start, length, ends};
        const Time done = sent[s + n - 1].start + kReplyFrame;
        ready_at_ =
            may_cut ? start + length * kSendTimeoutPerByte + sim::ms + kPasses : done + kPasses;
        return n;
    }

    Clocks clocks_;
    Bytes pending_;
    Time last_byte_ = 0;
    Time ready_at_ = 0;
    Replying replying_;
    Bytes last_request_;
    std::string problem_;
    std::uint64_t replies_ = 0, broken_ = 0, errors_ = 0;
};

}  // namespace fuzz
