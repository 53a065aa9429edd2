// One input of the receive path's fuzz format run on a board with the firmware, on either
// CPU, and checked by the oracle (receive_oracle.hpp): the libFuzzer target drives the
// native CPU with it, a bounded test replays inputs on the emulated one.
//
// Input: bytes to send come from the front, one schedule byte per sent byte from the back
// (FuzzedDataProvider), so a text the fuzzer grows stays a text:
//   00-9F  back to back          A0-BF  0-46.5 ms gap         C0-DF  48.5-51.6 ms gap
//   E0-F3  52-120 ms gap         F4-F7  framing error         F8-FB  noise
//   FC-FD  overrun (two bytes)   FE     wait until all is answered
//   FF     a gap of 49 ms + next schedule byte x 8 us
// A fault takes the next schedule byte as its gap, in 0.5 ms.
//
// One board runs across all inputs, since the firmware boots once. Each input starts and
// ends with the firmware idle and receiving and nothing pending; what carries over is the
// clocks, which the oracle follows, and the receive buffer's old bytes, which no rule lets
// matter.
#pragma once

#ifdef FUZZED_DATA_PROVIDER_H
#include FUZZED_DATA_PROVIDER_H  // built by another compiler than clang: clang's header by its path
#else
#include <fuzzer/FuzzedDataProvider.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.hpp"
#include "receive_oracle.hpp"
#include "serial_peer.hpp"

namespace fuzz {

using namespace sim;

inline constexpr std::size_t kMaxSteps = 4096;
inline constexpr Time kMaxGaps = 4 * sec;  // board time of silence one input may ask for
inline constexpr int kMaxWaits = 16;
// The longest the firmware may take to be idle again: a 2048-byte reply cut off by a line
// error ends with its 8.2 s time-out.
inline constexpr Time kSettleBound = 12 * sec;

inline Time gap_of(FuzzedDataProvider& in, std::uint8_t s) {
    if (s < 0xA0) return 0;
    if (s < 0xC0) return (s - 0xA0) * 1500 * us;
    if (s < 0xE0) return 48500 * us + (s - 0xC0) * 100 * us;
    if (s < 0xF4) return 52 * ms + (s - 0xE0) * 3600 * us;
    return 49 * ms + in.ConsumeIntegral<std::uint8_t>() * 8 * us;  // FF
}

// `Cpu` has run_until(), run_for(), run_until_true(), halted() and trap(); the caller has
// started the firmware on it.
template <class Cpu>
class ReceiveRun {
  public:
    ReceiveRun(Board& board, Cpu& cpu) : board_(board), cpu_(cpu), peer_(board) {
        board_.usart2.on_heard([this](const LineByte& b, bool lost) {
            // A stalled interrupt hands the byte over only once the stall ends.
            Time at = b.time;
            for (const Hold& h : holds_) {
                if (at >= h.from && at < h.to) at = h.to;
            }
            heard_.push_back({at, static_cast<std::uint8_t>(b.data), lost || !b.ok()});
        });
    }

    // "" once the port is up after start-up, or what went wrong.
    std::string boot() {
        if (!cpu_.run_until_true([this] { return board_.usart2.listening(); }, 2 * sec)) {
            return "the port never came up after start-up";
        }
        clocks_ = {0, board_.now()};
        return "";
    }

    // Runs one input; "" when every rule held, else the first that did not.
    std::string run(const std::uint8_t* data, std::size_t size) {
        // Each input starts at the same phase of the 1 ms tick.
        cpu_.run_until((board_.now() / ms + 1) * ms + 300 * us);
        const Time begin = board_.now();
        heard_.clear();
        holds_.clear();
        peer_.clear();

        FuzzedDataProvider in(data, size);
        Time gaps = 0;
        int waits = 0;
        std::string problem;
        for (std::size_t step = 0; step < kMaxSteps && in.remaining_bytes() > 0; step++) {
            const std::uint8_t s = in.ConsumeIntegral<std::uint8_t>();
            if (s == 0xFE) {
                if (++waits <= kMaxWaits && !(problem = settle()).empty()) return problem;
                continue;
            }
            const bool fault = s >= 0xF4 && s < 0xFE;
            Time gap = fault ? in.ConsumeIntegral<std::uint8_t>() * 500 * us : gap_of(in, s);
            if (gaps + gap > kMaxGaps) gap = 0;
            gaps += gap;
            const bool overrun = s == 0xFC || s == 0xFD;
            const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(overrun ? 2 : 1);
            if (bytes.size() < (overrun ? 2u : 1u)) break;
            if (overrun) {
                const Time t = peer_.line_free_at() + gap;
                const LineFormat& f = peer_.format();
                holds_.push_back({t, t + 2 * f.frame() + f.bit});
                peer_.send_overrun(bytes, gap);
            } else if (fault) {
                peer_.send_faulty(bytes[0], s < 0xF8 ? LineFault::framing : LineFault::noise, gap);
            } else {
                peer_.send(bytes, gap);
            }
        }
        if (!(problem = settle()).empty()) return problem;
        // The port must have come back: a plain request after it all is answered.
        peer_.send(kProbe);
        if (!(problem = settle()).empty()) return problem;

        if (cpu_.halted()) return "the firmware stopped in " + cpu_.trap()->handler;
        if (!board_.warnings().empty()) return "board warnings:\n" + board_.warnings_text();

        std::vector<Sent> sent;
        for (const LineByte& b : peer_.received()) {
            sent.push_back({b.start, static_cast<std::uint8_t>(b.data), b.ok()});
        }
        ReceiveOracle oracle(clocks_);
        problem = oracle.check(heard_, sent, begin);
        if (!problem.empty()) {
            if (std::getenv("RECEIVE_PATH_TRACE") != nullptr) trace(sent);
            return problem;
        }
        if (oracle.last_request() != kProbe) {
            return "the request after the input was not answered alone";
        }
        clocks_ = oracle.clocks();
        inputs_++;
        replies_ += oracle.replies();
        broken_ += oracle.broken();
        errors_ += oracle.errors();
        board_time_ += board_.now() - begin;
        return "";
    }

    // "N inputs, ... s of board time, ..." for the end of a run.
    std::string summary() const {
        char b[200];
        std::snprintf(
            b, sizeof b,
            "%llu inputs, %.1f s of board time, %llu replies checked, %llu line "
            "errors, %llu requests they broke",
            static_cast<unsigned long long>(inputs_), static_cast<double>(board_time_) / sec,
            static_cast<unsigned long long>(replies_), static_cast<unsigned long long>(errors_),
            static_cast<unsigned long long>(broken_));
        return b;
    }
    std::uint64_t replies() const { return replies_; }

  private:
    struct Hold {
        Time from, to;
    };
    static inline const std::vector<std::uint8_t> kProbe = {0x7F, 'p', 'r', 'o', 'b', 'e'};

    // Runs until the host is done, every reply is out and the port is up again.
    std::string settle() {
        const Time host_done = peer_.line_free_at();
        const Time limit = host_done + kSettleBound;
        cpu_.run_until(host_done + 52 * ms);
        for (;;) {
            const Time now = board_.now();
            if (board_.usart2.tx_wire().busy_until() + 1 * ms <= now && board_.usart2.listening()) {
                return "";
            }
            if (now >= limit) return "the board was not idle again 12 s after the host stopped";
            cpu_.run_for(2 * ms);
        }
    }

    void trace(const std::vector<Sent>& sent) const {
        for (const Heard& h : heard_) {
            std::fprintf(stderr, "heard %.6f 0x%02X%s\n", static_cast<double>(h.at) / sec, h.data,
                         h.error ? " error" : "");
        }
        for (const Sent& t : sent) {
            std::fprintf(stderr, "sent  %.6f 0x%02X%s\n", static_cast<double>(t.start) / sec,
                         t.data, t.ok ? "" : " broken");
        }
    }

    Board& board_;
    Cpu& cpu_;
    ScriptedPeer peer_;
    std::vector<Heard> heard_;
    std::vector<Hold> holds_;
    Clocks clocks_;
    std::uint64_t inputs_ = 0, replies_ = 0, broken_ = 0, errors_ = 0;
    Time board_time_ = 0;
};

}  // namespace fuzz
