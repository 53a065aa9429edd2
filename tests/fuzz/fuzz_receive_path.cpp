// The whole receive path under libFuzzer: the firmware's own main loop on the virtual
// board, a host on the line sending what the input says, when it says (the silence
// between bytes, 0 to 128 ms, most often about the 50 ms that ends a request), and line
// errors among the bytes (framing, noise, overrun). Every reply is checked by an oracle
// (receive_oracle.hpp); so are the board's warnings, the port coming back, and time: the
// board must settle within a bound after the host stops.
//
// One board runs across all inputs, since the firmware boots once per process. Each input
// starts and ends with the firmware idle and receiving and nothing pending; what carries
// over is the clocks, which the oracle follows, and the receive buffer's old bytes, which
// no rule lets matter.
//
// Input: bytes to send come from the front, one schedule byte per sent byte from the back
// (FuzzedDataProvider), so a text the fuzzer grows stays a text:
//   00-9F  back to back          A0-BF  0-46.5 ms gap         C0-DF  48.5-51.6 ms gap
//   E0-F3  52-120 ms gap         F4-F7  framing error         F8-FB  noise
//   FC-FD  overrun (two bytes)   FE     wait until all is answered
//   FF     a gap of 49 ms + next schedule byte x 8 us
// A fault takes the next schedule byte as its gap, in 0.5 ms.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "board.hpp"
#include "native_cpu.hpp"
#include "receive_oracle.hpp"
#include "serial_peer.hpp"

int firmware_main();

namespace {

using namespace sim;

constexpr std::size_t kMaxSteps = 4096;
constexpr Time kMaxGaps = 4 * sec;  // board time of silence one input may ask for
constexpr int kMaxWaits = 16;
// The longest the firmware may take to be idle again: a 2048-byte reply cut off by a line
// error ends with its 8.2 s time-out.
constexpr Time kSettleBound = 12 * sec;
const std::vector<std::uint8_t> kProbe = {0x7F, 'p', 'r', 'o', 'b', 'e'};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "receive path: %s\n", what.c_str());
    std::abort();
}

void firmware_entry() {
    firmware_main();
}

struct Hold {
    Time from, to;
};

struct Rig {
    Board board;
    NativeCpu cpu{board};
    ScriptedPeer peer{board};
    std::vector<fuzz::Heard> heard;
    std::vector<Hold> holds;
    fuzz::Clocks clocks;
    std::uint64_t inputs = 0, replies = 0, broken = 0, errors = 0;
    Time board_time = 0;

    Rig() {
        board.usart2.on_heard([this](const LineByte& b, bool lost) {
            // A stalled interrupt hands the byte over only once the stall ends.
            Time at = b.time;
            for (const Hold& h : holds) {
                if (at >= h.from && at < h.to) at = h.to;
            }
            heard.push_back({at, static_cast<std::uint8_t>(b.data), lost || !b.ok()});
        });
        cpu.start(firmware_entry);
        if (!cpu.run_until_true([this] { return board.usart2.listening(); }, 2 * sec)) {
            fail("the port never came up after start-up");
        }
        clocks = {0, board.now()};
    }

    // Runs until the host is done, every reply is out and the port is up again.
    void settle() {
        const Time host_done = peer.line_free_at();
        const Time limit = host_done + kSettleBound;
        cpu.run_until(host_done + 52 * ms);
        for (;;) {
            const Time now = board.now();
            if (board.usart2.tx_wire().busy_until() + 1 * ms <= now && board.usart2.listening()) {
                return;
            }
            if (now >= limit) fail("the board was not idle again 12 s after the host stopped");
            cpu.run_for(2 * ms);
        }
    }
};

Rig& rig() {
    static Rig* r = [] {
        auto* made = new Rig;  // lives for the process, like the firmware's globals
        std::atexit([] {
            const Rig& g = *r;
            std::fprintf(stderr,
                         "receive path: %llu inputs, %.1f s of board time, %llu replies checked, "
                         "%llu line errors, %llu requests they broke\n",
                         static_cast<unsigned long long>(g.inputs),
                         static_cast<double>(g.board_time) / sec,
                         static_cast<unsigned long long>(g.replies),
                         static_cast<unsigned long long>(g.errors),
                         static_cast<unsigned long long>(g.broken));
        });
        return made;
    }();
    return *r;
}

Time gap_of(FuzzedDataProvider& in, std::uint8_t s) {
    if (s < 0xA0) return 0;
    if (s < 0xC0) return (s - 0xA0) * 1500 * us;
    if (s < 0xE0) return 48500 * us + (s - 0xC0) * 100 * us;
    if (s < 0xF4) return 52 * ms + (s - 0xE0) * 3600 * us;
    return 49 * ms + in.ConsumeIntegral<std::uint8_t>() * 8 * us;  // FF
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& r = rig();
    // Each input starts at the same phase of the 1 ms tick.
    r.cpu.run_until((r.board.now() / ms + 1) * ms + 300 * us);
    const Time begin = r.board.now();
    r.heard.clear();
    r.holds.clear();
    r.peer.clear();

    FuzzedDataProvider in(data, size);
    Time gaps = 0;
    int waits = 0;
    for (std::size_t step = 0; step < kMaxSteps && in.remaining_bytes() > 0; step++) {
        const std::uint8_t s = in.ConsumeIntegral<std::uint8_t>();
        if (s == 0xFE) {
            if (++waits <= kMaxWaits) r.settle();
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
            const Time t = r.peer.line_free_at() + gap;
            const LineFormat& f = r.peer.format();
            r.holds.push_back({t, t + 2 * f.frame() + f.bit});
            r.peer.send_overrun(bytes, gap);
        } else if (fault) {
            r.peer.send_faulty(bytes[0], s < 0xF8 ? LineFault::framing : LineFault::noise, gap);
        } else {
            r.peer.send(bytes, gap);
        }
    }
    r.settle();
    // The port must have come back: a plain request after it all is answered.
    r.peer.send(kProbe);
    r.settle();

    if (r.cpu.halted()) fail("the firmware stopped in " + r.cpu.trap()->handler);
    if (!r.board.warnings().empty()) fail("board warnings:\n" + r.board.warnings_text());

    std::vector<fuzz::Sent> sent;
    for (const LineByte& b : r.peer.received()) {
        sent.push_back({b.start, static_cast<std::uint8_t>(b.data), b.ok()});
    }
    fuzz::ReceiveOracle oracle(r.clocks);
    const std::string problem = oracle.check(r.heard, sent, begin);
    if (!problem.empty()) {
        if (std::getenv("RECEIVE_PATH_TRACE") != nullptr) {
            for (const fuzz::Heard& h : r.heard) {
                std::fprintf(stderr, "heard %.6f 0x%02X%s\n", static_cast<double>(h.at) / sec,
                             h.data, h.error ? " error" : "");
            }
            for (const fuzz::Sent& t : sent) {
                std::fprintf(stderr, "sent  %.6f 0x%02X%s\n", static_cast<double>(t.start) / sec,
                             t.data, t.ok ? "" : " broken");
            }
        }
        fail(problem);
    }
    if (oracle.last_request() != kProbe) fail("the request after the input was not answered alone");

    r.clocks = oracle.clocks();
    r.inputs++;
    r.replies += oracle.replies();
    r.broken += oracle.broken();
    r.errors += oracle.errors();
    r.board_time += r.board.now() - begin;
    return 0;
}
