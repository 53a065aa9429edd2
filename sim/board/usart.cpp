#include "usart.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "board.hpp"

namespace sim {

// ---- frames ----

LineFormat format_8n1(std::uint32_t baud) {
    LineFormat f;
    f.bit = cycles_to_time(1, baud);
    return f;
}

Time WireFrame::end() const {
    const Time natural = start + static_cast<Time>(bits) * bit + stop;
    return cut != 0 && cut < natural ? cut : natural;
}

bool WireFrame::level(Time t) const {
    if (cut != 0 && t >= cut) return true;
    const Time j = (t - start) / bit;
    bool v;
    if (j < static_cast<Time>(bits)) {
        v = (levels >> j) & 1u;
    } else {
        v = !(stop_low && j == static_cast<Time>(bits));
    }
    if (glitch_len != 0 && t >= glitch_at && t < glitch_at + glitch_len) v = !v;
    return v;
}

WireFrame make_frame(Time start, const LineFormat& format, std::uint16_t data, LineFault fault) {
    if (fault == LineFault::parity && !format.parity) {
        throw std::invalid_argument("a parity fault needs a format with parity");
    }
    WireFrame f;
    f.start = start;
    f.bit = format.bit;
    f.bits = 1 + format.data_bits;
    const int payload = format.parity ? format.data_bits - 1 : format.data_bits;
    const std::uint32_t value = data & ((1u << payload) - 1u);
    f.levels = value << 1;  // the start bit (bit 0) is low
    if (format.parity) {
        bool p = (std::popcount(value) & 1) != 0;  // even parity: make the ones even
        if (format.odd) p = !p;
        if (fault == LineFault::parity) p = !p;
        f.levels |= static_cast<std::uint32_t>(p) << (1 + payload);
    }
    f.stop = static_cast<Time>(format.stop_halves) * format.bit / 2;
    f.stop_low = fault == LineFault::framing;
    if (fault == LineFault::noise) {
        // Covers only the middle sample of data bit 3 at the sender's own rate.
        f.glitch_at = start + 4 * format.bit + format.bit / 2;
        f.glitch_len = format.bit / 16;
    }
    return f;
}

// ---- wire ----

Wire::~Wire() {
    board_.scheduler.cancel(report_event_);
}

int Wire::on_put(std::function<void()> fn) {
    const int token = next_token_++;
    listeners_.emplace(token, std::move(fn));
    return token;
}

void Wire::remove_listener(int token) {
    listeners_.erase(token);
}

void Wire::put(const WireFrame& frame) {
    driven_ = true;
    // Receivers look back at most one frame; keep a generous window.
    while (!frames_.empty() && frames_.front().end() + 20 * ms < frame.start) frames_.pop_front();
    frames_.push_back(frame);

    std::vector<Time> points;
    for (int j = 0; j <= frame.bits + 1; ++j) {
        points.push_back(frame.start + static_cast<Time>(j) * frame.bit);
    }
    if (frame.glitch_len != 0) {
        points.push_back(frame.glitch_at);
        points.push_back(frame.glitch_at + frame.glitch_len);
    }
    std::sort(points.begin(), points.end());
    bool last = true;
    for (Time t : points) {
        if (t >= frame.end()) break;
        const bool v = frame.level(t);
        if (v != last) edges_.emplace_back(t, v);
        last = v;
    }
    if (!last) edges_.emplace_back(frame.end(), true);
    if (report_event_ == 0) report_due();

    // Copy: a listener may add or remove listeners.
    std::vector<std::function<void()>> fns;
    for (auto& [token, fn] : listeners_) fns.push_back(fn);
    for (auto& fn : fns) fn();
}

void Wire::cut(Time t) {
    if (frames_.empty()) return;
    WireFrame& f = frames_.back();
    if (t < f.start || t >= f.end()) return;
    f.cut = std::max<Time>(t, 1);
    while (!edges_.empty() && edges_.back().first >= t) edges_.pop_back();
    if (!edges_.empty() ? !edges_.back().second : reported_ == false) edges_.emplace_back(t, true);
    board_.scheduler.cancel(report_event_);
    report_event_ = 0;
    report_due();
}

void Wire::drive_idle() {
    driven_ = true;
    if (reported_ != true && edges_.empty()) emit(board_.now(), true);
}

void Wire::emit(Time t, bool level) {
    reported_ = level;
    board_.signal(signal_, level, t);
}

void Wire::report_due() {
    report_event_ = 0;
    while (!edges_.empty() && edges_.front().first <= board_.now()) {
        emit(edges_.front().first, edges_.front().second);
        edges_.pop_front();
    }
    if (!edges_.empty()) {
        report_event_ = board_.scheduler.at(edges_.front().first, [this] { report_due(); });
    }
}

bool Wire::level(Time t) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->start <= t) return t < it->end() ? it->level(t) : true;
    }
    return true;
}

std::optional<Time> Wire::falling_edge_after(Time t) const {
    auto it = std::lower_bound(frames_.begin(), frames_.end(), t,
                               [](const WireFrame& f, Time x) { return f.end() <= x; });
    for (; it != frames_.end(); ++it) {
        const WireFrame& f = *it;
        const Time end = f.end();
        if (f.start >= t && (f.start == 0 || level(f.start - 1))) return f.start;
        for (int j = 1; j <= f.bits; ++j) {
            const Time e = f.start + static_cast<Time>(j) * f.bit;
            if (e >= end) break;
            if (e < t) continue;
            const bool before = (f.levels >> (j - 1)) & 1u;
            const bool after = j < f.bits ? ((f.levels >> j) & 1u) != 0 : !f.stop_low;
            if (before && !after) return e;
        }
    }
    return std::nullopt;
}

Time Wire::frame_end_at(Time t) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->start <= t) return t < it->end() ? it->end() : t;
    }
    return t;
}

// ---- receiver ----

LineReceiver::LineReceiver(Board& board, Wire& wire, Format format, Done done)
    : board_(board), wire_(wire), format_(std::move(format)), done_(std::move(done)) {
    token_ = wire_.on_put([this] {
        if (on_ && event_ == 0) hunt();
    });
}

LineReceiver::~LineReceiver() {
    wire_.remove_listener(token_);
    board_.scheduler.cancel(event_);
}

void LineReceiver::restart() {
    on_ = true;
    hunt_from_ = board_.now();
    if (event_ == 0) hunt();
}

void LineReceiver::stop() {
    on_ = false;
    board_.scheduler.cancel(event_);
    event_ = 0;
}

namespace {
// Sample `s` (0, 1, 2: the 8th, 9th and 10th of 16) of frame bit `k`.
Time sample_time(Time edge, Time bit, int k, int s) {
    return edge + static_cast<Time>(k) * bit + static_cast<Time>(15 + 2 * s) * bit / 32;
}
}  // namespace

Time LineFormat::received_after_start() const {
    return sample_time(0, bit, 1 + data_bits, 2);
}

void LineReceiver::hunt() {
    for (;;) {
        const auto e = wire_.falling_edge_after(hunt_from_);
        if (!e) return;
        const auto f = format_();
        if (!f || f->bit == 0) {
            hunt_from_ = std::max(wire_.frame_end_at(*e), *e + 1);
            continue;
        }
        edge_ = *e;
        frame_format_ = *f;
        const Time done = edge_ + f->received_after_start();
        event_ = board_.scheduler.at(done, [this] { complete(); });
        return;
    }
}

void LineReceiver::complete() {
    event_ = 0;
    const LineFormat& f = frame_format_;
    LineByte b;
    b.start = edge_;
    b.time = board_.now();
    auto bit = [&](int k) {
        int ones = 0;
        for (int s = 0; s < 3; ++s) ones += wire_.level(sample_time(edge_, f.bit, k, s)) ? 1 : 0;
        if (ones == 1 || ones == 2) b.noise = true;
        return ones >= 2;
    };
    if (bit(0)) {
        // No start bit after all: look again from just after that edge.
        b = LineByte{};
        hunt_from_ = edge_ + f.bit / 2;
        if (on_) hunt();
        return;
    }
    for (int k = 1; k <= f.data_bits; ++k) {
        if (bit(k)) b.data |= static_cast<std::uint16_t>(1u << (k - 1));
    }
    b.framing = !bit(1 + f.data_bits);
    if (f.parity) {
        const bool odd_ones = (std::popcount(static_cast<unsigned>(b.data)) & 1) != 0;
        b.parity = f.odd ? !odd_ones : odd_ones;
    }
    hunt_from_ = b.time;
    done_(b);
    if (on_ && event_ == 0) hunt();
}

// ---- USART ----

Usart::Usart(Board& board)
    : Model(board, "USART2"),
      tx_wire_(board, "PA2"),
      rx_wire_(board, "PA3"),
      receiver_(
          board, rx_wire_, [this] { return rx_format(); },
          [this](const LineByte& b) { received(b); }) {
    board.rcc.on_usart2_reset([this] { reset(); });
}

Usart::~Usart() {
    board_.scheduler.cancel(tx_event_);
    board_.scheduler.cancel(idle_event_);
    board_.scheduler.cancel(hold_event_);
}

Time Usart::bit_time() const {
    const std::uint64_t pclk = board_.rcc.pclk1_hz();
    const bool over8 = cr1_ & OVER8;
    const std::uint32_t mantissa = (brr_ >> 4) & 0xFFF;
    const std::uint32_t div = over8 ? 8 * mantissa + (brr_ & 7) : (brr_ & 0xFFFF);
    if (pclk == 0 || mantissa == 0) return 0;
    return cycles_to_time(div, pclk);
}

std::optional<LineFormat> Usart::format() const {
    LineFormat f;
    f.bit = bit_time();
    if (f.bit == 0) return std::nullopt;
    f.data_bits = (cr1_ & M) ? 9 : 8;
    f.parity = cr1_ & PCE;
    f.odd = cr1_ & PS;
    static constexpr int kStopHalves[4] = {2, 1, 4, 3};  // STOP = 00 1, 01 0.5, 10 2, 11 1.5
    f.stop_halves = kStopHalves[(cr2_ & STOP) >> STOP_Pos];
    return f;
}

// An input with neither a pull nor a driver floats: its level is undefined and picks up
// noise (GPIO, "input configuration": the pull-up and pull-down are what hold an input
// that nothing drives). The receiver's line then holds no defined idle level; the model
// warns rather than invent the noise.
void Usart::check_rx_input() {
    const Gpio::PinConfig pa3 = board_.gpio[0]->config(3);
    if (rx_wire_.driven() || pa3.mode != Gpio::Mode::af || pa3.pull == Gpio::Pull::up) return;
    warn("receiver enabled with PA3 floating: no pull-up and nothing drives the line");
}

bool Usart::listening() const {
    return rx_format().has_value();
}

std::optional<LineFormat> Usart::rx_format() const {
    if (!(cr1_ & UE) || !(cr1_ & RE) || !board_.gpio[0]->af_routed(3, 7)) return std::nullopt;
    return format();
}

bool Usart::line_busy() const {
    return shifting_ || receiver_.in_frame();
}

// The one place the interrupt request is decided: each flag with its enable.
void Usart::update_irq() {
    bool level = false;
    if (board_.now() >= hold_until_) {
        level = ((sr_ & TXE) && (cr1_ & TXEIE)) || ((sr_ & TC) && (cr1_ & TCIE)) ||
                ((sr_ & (RXNE | ORE)) && (cr1_ & RXNEIE)) || ((sr_ & IDLE) && (cr1_ & IDLEIE)) ||
                ((sr_ & PE) && (cr1_ & PEIE)) || ((sr_ & CTS) && (cr3_ & CTSIE)) ||
                ((sr_ & LBD) && (cr2_ & LBDIE)) ||
                ((sr_ & (FE | NF | ORE)) && (cr3_ & EIE) && (cr3_ & DMAR));
    }
    if (level != irq_) {
        irq_ = level;
        board_.nvic.set_line(kIrq, level);
    }
}

std::uint32_t Usart::read(std::uint32_t offset) {
    // What a read changes; the value is the one a peek shows.
    if (offset == kSR) {
        seen_ = sr_ & (kSeqFlags | TC);
    } else if (offset == kDR) {
        sr_ &= ~(RXNE | (seen_ & kSeqFlags));
        seen_ &= ~kSeqFlags;
        update_irq();
    }
    if (auto value = peek_register(offset)) {
        return *value;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "read of reserved offset 0x%02X", offset);
    warn(buf);
    return 0;
}

void Usart::write(std::uint32_t offset, std::uint32_t value) {
    char buf[128];
    switch (offset) {
        case kSR: {
            const std::uint32_t refused = kReadOnly & ~value & sr_;
            if (refused) {
                std::snprintf(buf, sizeof buf,
                              "SR write cannot clear read-only flags 0x%03X (PE/FE/NF/ORE/IDLE "
                              "clear by reading SR, then DR)",
                              refused);
                warn(buf);
            }
            sr_ &= ~(kW0Flags & ~value);
            update_irq();
            return;
        }
        case kDR: {
            if (seen_ & TC) sr_ &= ~TC;
            seen_ &= ~TC;
            tdr_ = static_cast<std::uint16_t>(value & 0x1FF);
            if (!(cr1_ & UE) || !(cr1_ & TE)) {
                warn("DR written while the transmitter is off: the byte waits");
                tdr_full_ = true;
                sr_ &= ~TXE;
            } else if (!shifting_) {
                start_frame(false, tdr_);
            } else {
                if (tdr_full_) warn("DR written while TXE = 0: the waiting byte is lost");
                tdr_full_ = true;
                sr_ &= ~TXE;
            }
            update_irq();
            return;
        }
        case kBRR:
            if (line_busy()) warn("BRR written in the middle of a frame");
            brr_ = value & 0xFFFF;
            return;
        case kCR1: {
            const std::uint32_t old = cr1_;
            cr1_ = value & kCR1Mask;
            if (cr1_ & (SBK | RWU | WAKE)) warn("CR1: break, mute and wake-up are not modelled");
            const auto tx_on = [](std::uint32_t c) { return (c & UE) && (c & TE); };
            const auto rx_on = [](std::uint32_t c) { return (c & UE) && (c & RE); };
            // Enabling the transmitter sends an idle frame first.
            if (tx_on(cr1_) && !tx_on(old) && !shifting_) start_frame(true, 0);
            if (rx_on(cr1_) && !rx_on(old)) {
                receiver_.restart();
                check_rx_input();
            }
            if (!rx_on(cr1_) && rx_on(old)) receiver_.stop();
            update_irq();
            return;
        }
        case kCR2:
            cr2_ = value & kCR2Mask;
            if (cr2_ & (LINEN | CLKEN | LBDIE))
                warn("CR2: LIN and synchronous modes are not modelled");
            update_irq();
            return;
        case kCR3:
            cr3_ = value & kCR3Mask;
            if (cr3_ & (IREN | HDSEL | SCEN | DMAR | DMAT | RTSE | CTSE | CTSIE)) {
                warn("CR3: IrDA, half-duplex, smartcard, DMA and flow control are not modelled");
            }
            update_irq();
            return;
        case kGTPR:
            gtpr_ = value & 0xFFFF;
            return;
        default:
            std::snprintf(buf, sizeof buf, "write of reserved offset 0x%02X", offset);
            warn(buf);
            return;
    }
}

void Usart::start_frame(bool idle, std::uint16_t data) {
    const auto f = format();
    if (!f) {
        warn("transmitter used with an unusable baud divider (BRR or PCLK1 is 0)");
        return;
    }
    shifting_ = true;
    if (board_.gpio[0]->af_routed(2, 7)) {
        if (idle) {
            tx_wire_.drive_idle();
        } else {
            tx_wire_.put(make_frame(board_.now(), *f, data));
        }
    }
    tx_event_ = board_.scheduler.after(f->frame(), [this] {
        tx_event_ = 0;
        frame_sent();
    });
}

void Usart::frame_sent() {
    shifting_ = false;
    if (tdr_full_ && (cr1_ & UE) && (cr1_ & TE)) {
        tdr_full_ = false;
        sr_ |= TXE;
        start_frame(false, tdr_);
    } else if (!tdr_full_) {
        sr_ |= TC;
    }
    update_irq();
}

void Usart::received(const LineByte& b) {
    if (!(cr1_ & UE) || !(cr1_ & RE)) return;
    if (heard_) heard_(b, (sr_ & (RXNE | ORE)) != 0);
    if (sr_ & (RXNE | ORE)) {
        // The byte in DR stays; this one is lost.
        if (sr_ & RXNE) sr_ |= ORE;
    } else {
        rdr_ = b.data & 0x1FF;
        sr_ |= RXNE | (b.parity ? PE : 0) | (b.framing ? FE : 0) | (b.noise ? NF : 0);
        idle_armed_ = true;
    }
    board_.scheduler.cancel(idle_event_);
    idle_event_ = 0;
    if (idle_armed_) {
        const Time frame = format() ? format()->frame() : 0;
        idle_event_ = board_.scheduler.after(frame, [this] {
            idle_event_ = 0;
            if (!receiver_.in_frame() && idle_armed_) {
                sr_ |= IDLE;
                idle_armed_ = false;
                update_irq();
            }
        });
    }
    update_irq();
}

void Usart::hold_service_until(Time t) {
    hold_until_ = std::max(hold_until_, t);
    board_.scheduler.cancel(hold_event_);
    hold_event_ = board_.scheduler.at(hold_until_, [this] {
        hold_event_ = 0;
        update_irq();
    });
    update_irq();
}

// Released from the RCC reset: every register at its reset value, the line idle.
void Usart::reset() {
    board_.scheduler.cancel(tx_event_);
    board_.scheduler.cancel(idle_event_);
    tx_event_ = 0;
    idle_event_ = 0;
    if (shifting_) tx_wire_.cut(board_.now());
    receiver_.stop();
    sr_ = TXE | TC;
    rdr_ = tdr_ = 0;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    seen_ = 0;
    shifting_ = tdr_full_ = idle_armed_ = false;
    update_irq();
}

void Usart::system_reset() {
    board_.scheduler.cancel(hold_event_);
    hold_event_ = 0;
    hold_until_ = 0;
    reset();
}

void Usart::clock_changed() {
    const std::uint64_t pclk = board_.rcc.pclk1_hz();
    if (pclk == pclk1_seen_) return;
    if ((cr1_ & UE) && line_busy()) warn("PCLK1 changed in the middle of a frame");
    pclk1_seen_ = pclk;
}

}  // namespace sim
