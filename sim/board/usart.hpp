// USART2 in asynchronous mode, and the two wires of its serial line (PA2 out, PA3 in).
//
// The line is a waveform. A sender puts whole frames on a wire at its own bit time; a
// receiver finds each start edge and samples every bit three times about its middle at
// ITS OWN bit time, as a 16x-oversampling UART does (samples 8, 9 and 10 of 16). A rate
// mismatch, a glitch or a low stop bit therefore shows as it would on silicon: noise
// when the three samples disagree, a framing error when the stop bit reads low, and
// garbage once the sampling points slide into the neighbouring bits.
//
// Not modelled: synchronous, LIN, IrDA, smartcard, half-duplex and multiprocessor modes;
// hardware flow control, DMA, break (SBK), the guard time, wake-up from mute. A PCLK1
// change takes effect at the next frame; a frame in flight when the clock gate closes
// still completes. The start bit's own noise check is reduced to
// "a start that samples high is no start". A receiver input that floats (PA3 with no
// pull-up while nothing has driven the line) is warned of, not turned into noise.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "model.hpp"
#include "scheduler.hpp"
#include "time.hpp"

namespace sim {

// How a frame is laid out on the wire.
struct LineFormat {
    Time bit = 0;
    int data_bits = 8;    // frame bits after the start bit, the parity bit included
    bool parity = false;  // the last of the data bits is a parity bit
    bool odd = false;
    int stop_halves = 2;  // stop bits in half bits: 1 (0.5), 2 (1), 3 (1.5), 4 (2)
    Time frame() const {
        return static_cast<Time>(1 + data_bits) * bit + static_cast<Time>(stop_halves) * bit / 2;
    }
    // From a frame's start edge to the receiver's last sample of its stop bit, when the
    // byte is complete (RXNE, and FE or PE with it).
    Time received_after_start() const;
};
LineFormat format_8n1(std::uint32_t baud);

// Faults a sender can put into a frame on purpose.
enum class LineFault {
    none,
    framing,  // the stop bit is low for one bit time
    noise,    // a glitch of 1/16 bit in the middle of data bit 3: one sample of three flips
    parity,   // the parity bit is wrong (needs a format with parity)
};

struct WireFrame {
    Time start = 0;
    Time bit = 0;
    std::uint32_t levels = 0;  // bit i: level of frame bit i, the start bit being bit 0
    int bits = 0;              // start and data bits; the stop part follows
    Time stop = 0;             // length of the stop part
    bool stop_low = false;     // the first stop bit time is low (framing fault)
    Time glitch_at = 0;        // a short inverted pulse, if glitch_len > 0
    Time glitch_len = 0;
    Time cut = 0;  // if non-zero, the sender stopped here and the line idles
    Time end() const;
    bool level(Time t) const;  // only for start <= t < end()
};
WireFrame make_frame(Time start, const LineFormat& format, std::uint16_t data,
                     LineFault fault = LineFault::none);

class Board;

// One direction of the line. Idles high; frames come in time order, never overlapping,
// each put at its start time. Every level change is reported as a board signal at the
// time it happens.
class Wire {
  public:
    Wire(Board& board, std::string signal) : board_(board), signal_(std::move(signal)) {}
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    void put(const WireFrame& frame);
    // The sender stops now: the frame on the line ends here.
    void cut(Time t);
    // The sender drives the idle level (reported once, for traces that start unknown).
    void drive_idle();
    // Some sender has driven the wire (put a frame or its idle level on it).
    bool driven() const { return driven_; }
    bool level(Time t) const;
    // The first high-to-low change at or after `t` among the frames put so far.
    std::optional<Time> falling_edge_after(Time t) const;
    // End of the frame that covers `t`, or `t` if the line idles there.
    Time frame_end_at(Time t) const;
    Time busy_until() const { return frames_.empty() ? 0 : frames_.back().end(); }
    // Called after each put (receivers looking for a start edge). Returns a token for
    // remove_listener().
    int on_put(std::function<void()> fn);
    void remove_listener(int token);
    const std::string& signal() const { return signal_; }

  private:
    void report_due();
    void emit(Time t, bool level);

    Board& board_;
    std::string signal_;
    std::deque<WireFrame> frames_;
    std::map<int, std::function<void()>> listeners_;
    int next_token_ = 1;
    std::deque<std::pair<Time, bool>> edges_;  // level changes still to report
    Scheduler::Id report_event_ = 0;
    std::optional<bool> reported_;
    bool driven_ = false;
};

// What a receiver made of one frame.
struct LineByte {
    std::uint16_t data = 0;  // the data bits as sampled, LSB first (a parity bit included)
    bool framing = false;
    bool noise = false;
    bool parity = false;  // parity error
    Time start = 0;       // the start edge it saw
    Time time = 0;        // when the stop bit was sampled: the byte is complete
    bool ok() const { return !framing && !noise && !parity; }
};

// A 16x-oversampling receiver on a wire. `format` is asked at each start edge; nullopt
// means not listening, and that frame is skipped.
class LineReceiver {
  public:
    using Format = std::function<std::optional<LineFormat>()>;
    using Done = std::function<void(const LineByte&)>;
    LineReceiver(Board& board, Wire& wire, Format format, Done done);
    ~LineReceiver();
    LineReceiver(const LineReceiver&) = delete;
    LineReceiver& operator=(const LineReceiver&) = delete;

    // Looks for start edges from now on (the receiver was switched on).
    void restart();
    // The frame in progress is lost; no more edges are looked for until restart().
    void stop();
    bool in_frame() const { return event_ != 0; }

  private:
    void hunt();
    void complete();

    Board& board_;
    Wire& wire_;
    Format format_;
    Done done_;
    int token_ = 0;
    bool on_ = false;
    Time hunt_from_ = 0;
    Time edge_ = 0;
    LineFormat frame_format_;
    Scheduler::Id event_ = 0;
};

class Usart : public Model {
  public:
    explicit Usart(Board& board);
    ~Usart() override;
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::span<const RegisterDecl> registers() const override;
    std::optional<std::uint32_t> peek_register(std::uint32_t offset) const override;
    // PCLK1 changed.
    void clock_changed();

    // PA2: what the USART sends (only while PA2 is routed to AF7). PA3: what reaches it.
    Wire& tx_wire() { return tx_wire_; }
    Wire& rx_wire() { return rx_wire_; }

    // The bit time from BRR, OVER8 and PCLK1 now; 0 while the divider is unusable.
    Time bit_time() const;
    // From a frame's start edge to its RXNE, in the format the receiver listens for now;
    // 0 while it does not listen.
    Time rx_byte_time() const {
        const auto f = rx_format();
        return f ? f->received_after_start() : 0;
    }
    // Enabled, receiving and connected to PA3: bytes sent now would be seen.
    bool listening() const;
    bool irq() const { return irq_; }
    // SR as it stands, without the side effects of a read.
    std::uint32_t peek_sr() const { return sr_; }

    // The core does not get to service USART2 until `t` (a debugger halt, a long
    // higher-priority handler): the interrupt request is held back until then. Frames
    // that complete meanwhile find RXNE still set, which is how overruns come about.
    void hold_service_until(Time t);

    // Each frame the receiver completes while the USART receives, as it reaches the
    // peripheral; `lost`: RXNE was still set, so the byte is lost to an overrun. For test
    // benches that check the firmware against what the port really got.
    void on_heard(std::function<void(const LineByte&, bool lost)> fn) { heard_ = std::move(fn); }

    // System reset: as the RCC's peripheral reset (registers at their reset values, a frame
    // being sent cut where it is, so PA2 idles high from now on, the receiver off), and the
    // core's service no longer held back.
    void system_reset();

  private:
    void check_rx_input();
    // Register map (offsets) and bits, from the chip's documentation.
    static constexpr std::uint32_t kSR = 0x00, kDR = 0x04, kBRR = 0x08, kCR1 = 0x0C, kCR2 = 0x10,
                                   kCR3 = 0x14, kGTPR = 0x18;
    static constexpr std::uint32_t PE = 1u << 0, FE = 1u << 1, NF = 1u << 2, ORE = 1u << 3,
                                   IDLE = 1u << 4, RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7,
                                   LBD = 1u << 8, CTS = 1u << 9;
    // SR access types: cleared by the SR-then-DR read sequence; cleared by writing 0;
    // read-only.
    static constexpr std::uint32_t kSeqFlags = PE | FE | NF | ORE | IDLE;
    static constexpr std::uint32_t kW0Flags = RXNE | TC | LBD | CTS;
    static constexpr std::uint32_t kReadOnly = kSeqFlags | TXE;
    static constexpr std::uint32_t SBK = 1u << 0, RWU = 1u << 1, RE = 1u << 2, TE = 1u << 3,
                                   IDLEIE = 1u << 4, RXNEIE = 1u << 5, TCIE = 1u << 6,
                                   TXEIE = 1u << 7, PEIE = 1u << 8, PS = 1u << 9, PCE = 1u << 10,
                                   WAKE = 1u << 11, M = 1u << 12, UE = 1u << 13, OVER8 = 1u << 15;
    static constexpr std::uint32_t kCR1Mask = 0xBFFF;
    static constexpr std::uint32_t LBDIE = 1u << 6, CLKEN = 1u << 11, STOP_Pos = 12,
                                   STOP = 3u << 12, LINEN = 1u << 14;
    static constexpr std::uint32_t kCR2Mask = 0x7F7F;
    static constexpr std::uint32_t EIE = 1u << 0, IREN = 1u << 1, HDSEL = 1u << 3, SCEN = 1u << 5,
                                   DMAR = 1u << 6, DMAT = 1u << 7, RTSE = 1u << 8, CTSE = 1u << 9,
                                   CTSIE = 1u << 10;
    static constexpr std::uint32_t kCR3Mask = 0x0FFF;
    static constexpr int kIrq = 38;

    void reset();
    void update_irq();
    std::optional<LineFormat> format() const;
    std::optional<LineFormat> rx_format() const;
    void start_frame(bool idle, std::uint16_t data);
    void frame_sent();
    void received(const LineByte& b);
    bool line_busy() const;

    Wire tx_wire_;
    Wire rx_wire_;
    LineReceiver receiver_;

    std::uint32_t sr_ = TXE | TC;
    std::uint16_t rdr_ = 0;
    std::uint16_t tdr_ = 0;
    std::uint32_t brr_ = 0;
    std::uint32_t cr1_ = 0;
    std::uint32_t cr2_ = 0;
    std::uint32_t cr3_ = 0;
    std::uint32_t gtpr_ = 0;
    // Flags the last SR read saw, which the next DR read clears (TC: the next DR write).
    std::uint32_t seen_ = 0;

    bool shifting_ = false;  // a frame (or the idle frame) is in the shift register
    bool tdr_full_ = false;
    Scheduler::Id tx_event_ = 0;
    bool idle_armed_ = false;
    Scheduler::Id idle_event_ = 0;
    Time hold_until_ = 0;
    Scheduler::Id hold_event_ = 0;
    bool irq_ = false;
    std::uint64_t pclk1_seen_ = 0;
    std::function<void(const LineByte&, bool)> heard_;
};

}  // namespace sim
