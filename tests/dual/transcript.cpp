/*
 * Records what crosses the pins of one booted board and decides whether two such records agree. A
 * Session boots the target, then attaches a scripted peer, a line receiver and a signal callback
 * to its board; the last two append to logs held by shared pointers, while the peer keeps the
 * firmware's bytes itself. transcript() copies these into plain vectors and adds the tick's phase,
 * and same_run() hands each pair of vectors to compare() with a tolerance of its own. compare()
 * returns text on a mismatch, so an empty string means agreement.
 */
#include "transcript.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace dual {

namespace {
constexpr std::uint32_t kSystCvr = 0x8;  // SysTick current value, from the counter's base
}  // namespace

// Gaps are measured from start edge to start edge, so a frame of about 86.9 us continues the
// current reply, while 90 us opens a new one. Bytes with line errors are kept in the text too.
std::vector<std::string> Transcript::replies() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < from_board.size(); ++i) {
        if (i == 0 || !back_to_back(from_board[i].time - from_board[i - 1].time))
            out.emplace_back();
        out.back().push_back(static_cast<char>(from_board[i].value));
    }
    return out;
}

Session::Session(Cpu cpu) : cpu_(cpu), target_(boot(cpu)) {
    sim::Board& b = target_->board();
    peer_ = std::make_unique<sim::ScriptedPeer>(b);
    // The tap listens on the wire into the board's receiver with a fixed format, so the peer's
    // bytes are logged whatever the firmware does with its USART.
    tap_ = std::make_unique<sim::LineReceiver>(
        b, b.usart2.rx_wire(),
        [] { return std::optional<sim::LineFormat>(sim::format_8n1(115200)); },
        [log = to_board_](const sim::LineByte& lb) {
            log->push_back({lb.start, lb.data, lb.ok()});
        });
    tap_->restart();
    // The callback owns copies of both shared pointers and never touches the Session itself, so it
    // can still be called after the Session is gone.
    b.on_signal([log = led_, alive = alive_](const sim::SignalChange& s) {
        if (*alive && s.name == "PA5") log->push_back({s.time, s.level, true});
    });
}

// The flag drops first, so signal changes during teardown are not logged. The tap and the peer
// were built on the target's board and therefore go before it.
Session::~Session() {
    *alive_ = false;
    tap_.reset();
    peer_.reset();
    target_.reset();
}

Transcript Session::transcript() const {
    Transcript t;
    t.to_board = *to_board_;
    for (const sim::LineByte& b : peer_->received())
        t.from_board.push_back({b.start, b.data, b.ok()});
    t.led = *led_;
    // Only the remainder matters: a next tick at 7500.3 ms gives a phase of 0.3 ms. The cast is
    // needed because next_tick() goes through the non-const board().
    t.tick_phase = const_cast<Session*>(this)->next_tick() % kTickPeriod;
    return t;
}

Time Session::next_tick() {
    sim::Board& b = board();
    // SysTick counts down, so its current value is the number of clocks left until it reaches
    // zero: 90 000 at 180 MHz puts the tick 0.5 ms ahead.
    const std::uint32_t count = b.systick.read(kSystCvr);
    return b.now() + sim::cycles_to_time(count, b.systick.clock_hz());
}

bool Session::wait_listening(Time limit) {
    return target_->run_until_true([this] { return board().usart2.listening(); }, limit,
                                   10 * sim::us);
}

// The peer takes a delay counted from the moment its line falls free, not a board time. With the
// line free at 1001 ms, a send at 1500 ms becomes a delay of 499 ms. An earlier time throws rather
// than slipping, as a shifted byte would spoil the comparison; a time equal to `free` is accepted.
void Session::send_at(const std::vector<std::uint8_t>& bytes, Time t) {
    const Time free = peer_->line_free_at();
    if (t < free) {
        throw std::logic_error("send at " + time_text(t) + ": the line is busy until " +
                               time_text(free));
    }
    peer_->send(bytes, t - free);
}

void Session::send_faulty_at(std::uint8_t byte, sim::LineFault fault, Time t) {
    const Time free = peer_->line_free_at();
    if (t < free) {
        throw std::logic_error("send at " + time_text(t) + ": the line is busy until " +
                               time_text(free));
    }
    peer_->send_faulty(byte, fault, t - free);
}

// Copies by the string's length, so the closing NUL of a request such as "RTC C01\0"s is sent as
// well.
void Session::send_at(const std::string& text, Time t) {
    send_at(std::vector<std::uint8_t>(text.begin(), text.end()), t);
}

// Digits below a nanosecond are cut off, not rounded, so two times that differ by less can print
// alike.
std::string time_text(Time t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%09llu s", static_cast<unsigned long long>(t / sim::sec),
                  static_cast<unsigned long long>(t % sim::sec / sim::ns));
    return buf;
}

namespace {

// Bytes outside printable ASCII get blanks in place of the quoted character, which keeps the hex
// column aligned: 'A' 41 above a bare 00.
std::string value_text(const Entry& e, bool is_byte) {
    char buf[32];
    if (!is_byte) {
        std::snprintf(buf, sizeof buf, "LED %s", e.value ? "on " : "off");
    } else if (e.value >= 0x20 && e.value < 0x7F) {
        std::snprintf(buf, sizeof buf, "'%c' %02X%s", static_cast<char>(e.value), e.value,
                      e.ok ? "" : " ERR");
    } else {
        std::snprintf(buf, sizeof buf, "    %02X%s", e.value, e.ok ? "" : " ERR");
    }
    return buf;
}

std::string entry_text(const std::vector<Entry>& v, std::size_t i, bool is_byte) {
    // The shorter stream runs out first; a dash holds its column in the listing.
    if (i >= v.size()) return "-";
    return time_text(v[i].time) + "  " + value_text(v[i], is_byte);
}

// Both streams side by side around entry `at`.
std::string side_by_side(const char* stream, const std::vector<Entry>& a,
                         const std::vector<Entry>& b, std::size_t at, bool is_byte,
                         const std::string& why) {
    std::ostringstream o;
    o << stream << ", entry " << at << ": " << why << "\n";
    char line[160];
    std::snprintf(line, sizeof line, "  %6s  %-34s %s\n", "#", "native", "emulated");
    o << line;
    // Shows up to four entries on each side: a difference at 10 lists 6 to 14. The index is
    // unsigned, so without the test a difference at 2 would wrap instead of starting at 0.
    const std::size_t from = at >= 4 ? at - 4 : 0;
    const std::size_t to = std::min(std::max(a.size(), b.size()), at + 5);
    for (std::size_t i = from; i < to; ++i) {
        std::snprintf(line, sizeof line, "%s %6zu  %-34s %s\n", i == at ? ">" : " ", i,
                      entry_text(a, i, is_byte).c_str(), entry_text(b, i, is_byte).c_str());
        o << line;
    }
    o << "  (" << a.size() << " entries native, " << b.size() << " emulated)\n";
    return o.str();
}

std::string signed_text(std::int64_t d) {
    std::string s(d < 0 ? "-" : "+");
    return s.append(time_text(static_cast<Time>(d < 0 ? -d : d)));
}

// How a time may move from one run to the other: by `shift`, and by a tick period more or
// less, each give or take `slack`.
struct Allowed {
    std::int64_t shift;
    Time slack;
    bool period_steps;
    // With a shift of 200 us and a slack of 150 us, a difference of 1300 us fails for k = 0 (1100
    // us off) but holds for k = p (100 us off). The subtraction is done in signed numbers because
    // the emulated deed may come first.
    bool holds(Time a, Time b) const {
        const std::int64_t d = static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a);
        const std::int64_t p = static_cast<std::int64_t>(kTickPeriod);
        const std::int64_t s = static_cast<std::int64_t>(slack);
        for (std::int64_t k : {std::int64_t{0}, -p, p}) {
            if (k != 0 && !period_steps) continue;
            const std::int64_t off = d - shift - k;
            if (off <= s && off >= -s) return true;
        }
        return false;
    }
    std::string text() const {
        // This wording fits because the caller that turns period_steps off also passes zero shift
        // and zero slack.
        if (!period_steps) return "exactly equal";
        return signed_text(shift) + " (or one tick period more or less), within " +
               time_text(slack);
    }
};

// Empty when the streams agree. In a stream of bytes, two bytes that one CPU sent back to
// back the other must have sent back to back too: the USART sets that spacing, so it is
// compared exactly.
std::string compare(const char* stream, const std::vector<Entry>& a, const std::vector<Entry>& b,
                    const Allowed& allowed, bool is_byte) {
    // The common part is checked first and the first difference ends the comparison, so a length
    // mismatch is reported only when everything before it agrees.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].value != b[i].value || a[i].ok != b[i].ok) {
            return side_by_side(stream, a, b, i, is_byte, "different values");
        }
        if (!allowed.holds(a[i].time, b[i].time)) {
            const std::int64_t d =
                static_cast<std::int64_t>(b[i].time) - static_cast<std::int64_t>(a[i].time);
            return side_by_side(
                stream, a, b, i, is_byte,
                "emulated " + signed_text(d) + " from native, allowed " + allowed.text());
        }
        if (is_byte && i > 0) {
            const Time ga = a[i].time - a[i - 1].time;
            const Time gb = b[i].time - b[i - 1].time;
            // One back-to-back gap on either side is enough to demand equality. The time check
            // alone would miss a stretched gap, since a reply's slack of 150 us is longer than a
            // whole frame.
            if ((back_to_back(ga) || back_to_back(gb)) && ga != gb) {
                return side_by_side(stream, a, b, i, is_byte,
                                    "back-to-back spacing differs: " + time_text(ga) + " native, " +
                                        time_text(gb) + " emulated");
            }
        }
    }
    if (a.size() != b.size()) return side_by_side(stream, a, b, n, is_byte, "different lengths");
    return {};
}

}  // namespace

::testing::AssertionResult same_run(const Transcript& native, const Transcript& emulated,
                                    Time reply_reaction, Time led_reaction) {
    // The shift can be off by a whole period: phases of 0.9 ms native and 0.1 ms emulated give
    // -0.8 ms, though the next emulated tick comes 0.2 ms later. The period steps in Allowed cover
    // that.
    const std::int64_t shift = static_cast<std::int64_t>(emulated.tick_phase) -
                               static_cast<std::int64_t>(native.tick_phase);
    // The script fixes the peer's send times, so no tolerance applies here. Differences are
    // appended, so one failure can show all three streams.
    std::string diff = compare("bytes to the board", native.to_board, emulated.to_board,
                               Allowed{0, 0, false}, true);
    diff += compare("bytes from the board", native.from_board, emulated.from_board,
                    Allowed{shift, reply_reaction, true}, true);
    diff +=
        compare("LED edges", native.led, emulated.led, Allowed{shift, led_reaction, true}, false);
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the two CPUs' runs differ\n" << diff;
}

std::string listing(const Transcript& t) {
    struct Row {
        Time time;
        char dir;
        Entry e;
    };
    std::vector<Row> rows;
    for (const Entry& e : t.to_board) rows.push_back({e.time, '>', e});
    for (const Entry& e : t.from_board) rows.push_back({e.time, '<', e});
    for (const Entry& e : t.led) rows.push_back({e.time, '*', e});
    // Entries with equal times keep the order in which they were pushed: to the board, from the
    // board, LED.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& x, const Row& y) { return x.time < y.time; });
    std::ostringstream o;
    for (const Row& r : rows) {
        o << time_text(r.time) << ' ' << r.dir << ' ' << value_text(r.e, r.dir != '*') << '\n';
    }
    return o.str();
}

}  // namespace dual
