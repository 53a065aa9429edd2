// Figures of the chip image under the emulated core: instructions per interrupt, per
// main-loop pass and per command, the longest stretch with interrupts masked, the line's
// timing in board time, and how fast the emulated board runs on this host.
//
//   bench_emu [--tsv FILE] [--quick] [firmware.elf]
//
// Instruction counts are exact: the emulator counts every instruction it executes, and a
// run is repeatable to the instruction. Host-time figures are medians of several runs.
// --tsv writes one figure a line (key, value, kind, unit, label, note) for bench.py;
// --quick runs each host-time figure once.
#include <cxxabi.h>
#include <unicorn/unicorn.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.hpp"
#include "elf_image.hpp"
#include "emu_cpu.hpp"
#include "serial_peer.hpp"
#include "store_path.hpp"

using namespace sim;

namespace {

constexpr int kSysTick = 15;
constexpr int kRtcWakeup = 16 + 3;
constexpr int kUsart2 = 16 + 38;
constexpr Time kBit = sec / 115200;
constexpr Time kFrame = 10 * sec / 115200;
constexpr std::size_t kLongest = 2048;  // the receive and reply buffers

int host_runs = 5;       // short host-time figures
int long_host_runs = 3;  // figures that take a second or more each

struct Figure {
    std::string key;
    double value = 0;
    std::string kind;  // count, board, host, text
    std::string unit;
    std::string label;
    std::string note;
};
std::vector<Figure> figures;

void put(const std::string& key, double value, const std::string& kind, const std::string& unit,
         const std::string& label, const std::string& note = "") {
    figures.push_back({key, value, kind, unit, label, note});
}
void put_text(const std::string& key, const std::string& label, const std::string& text) {
    figures.push_back({key, 0, "text", "", label, text});
}

double host_seconds(auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string runs_note(int n) {
    return "median of " + std::to_string(n) + " runs";
}

std::vector<std::uint8_t> bytes_of(const std::string& text, bool zero) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    if (zero) b.push_back(0);
    return b;
}

// A message that is no command: counting bytes, so a lost or moved byte shows in the echo.
std::vector<std::uint8_t> counting_message(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('A' + i % 26);
    return b;
}

std::string demangled(const std::string& name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string out(plain);
    std::free(plain);
    return out.substr(0, out.find('('));
}

// The function of the image that holds `addr`, for saying where something happened.
class Names {
  public:
    explicit Names(const std::string& elf) {
        for (const auto& s : ElfImage::load(elf).symbols) {
            if (s.func && s.size > 0) funcs_.push_back(s);
        }
    }
    std::string at(std::uint32_t addr) const {
        for (const auto& s : funcs_) {
            const std::uint32_t begin = s.value & ~1u;
            if (addr >= begin && addr < begin + s.size) return demangled(s.name);
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", addr);
        return buf;
    }

  private:
    std::vector<ElfImage::Symbol> funcs_;
};

// Follows every block the core runs: the stretches with PRIMASK set or BASEPRI non-zero,
// and, while a command is measured, the main loop's passes and the SysTick entries.
class Observer {
  public:
    Observer(EmuCpu& cpu, std::uint32_t loop_head, std::uint32_t systick, std::uint32_t usart)
        : cpu_(cpu), head_(loop_head & ~1u), systick_(systick & ~1u), usart_(usart & ~1u) {
        cpu.set_block_observer([this](std::uint32_t addr) { on_block(addr); });
    }
    ~Observer() { cpu_.set_block_observer(nullptr); }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    struct Stretch {
        std::uint64_t instructions = 0;
        std::uint32_t from = 0, to = 0;  // first block masked, first block unmasked
        bool jumped = false;             // board time jumped inside: the count is too low
    };
    const Stretch& longest_masked() const { return longest_; }
    std::uint64_t masked_stretches() const { return stretches_; }

    struct Tick {
        Time at;
        std::uint64_t usart;  // USART2 interrupt instructions so far
    };
    void follow_passes() {
        heads_.clear();
        ticks_.clear();
        passes_ = true;
    }
    void stop_passes() { passes_ = false; }
    // Entries of SysTick, the RTC wake-up and USART2, with their time and what else was
    // active: for placing events against them.
    struct Entry {
        Time at;
        int exception;
        bool all_three;  // the other two were active when this one was entered
        bool in_usart;   // USART2's handler was active
    };
    // `mark`: a function whose thread-mode entries are recorded too (exception 0).
    void follow_entries(std::uint32_t rtc, std::uint32_t mark = 1) {
        rtc_ = rtc & ~1u;
        mark_ = mark & ~1u;
        entries_.clear();
        entries_on_ = true;
    }
    const std::vector<Entry>& entries() const { return entries_; }

    // USART2 interrupt instructions so far at each of its entries.
    void follow_usart() {
        usart_entries_.clear();
        usart_on_ = true;
    }
    void stop_usart() { usart_on_ = false; }
    const std::vector<std::uint64_t>& usart_entries() const { return usart_entries_; }
    // Thread-mode instructions at the start of each pass.
    const std::vector<std::uint64_t>& heads() const { return heads_; }
    const std::vector<Tick>& ticks() const { return ticks_; }

  private:
    void on_block(std::uint32_t addr) {
        const bool masked = cpu_.primask() || cpu_.basepri() != 0;
        if (masked != masked_) {
            if (masked) {
                since_ = cpu_.instructions();
                since_addr_ = addr;
                jumps_ = cpu_.idle_jumps();
            } else {
                ++stretches_;
                const std::uint64_t n = cpu_.instructions() - since_;
                if (n > longest_.instructions) {
                    longest_ = {n, since_addr_, addr, cpu_.idle_jumps() != jumps_};
                }
            }
            masked_ = masked;
        }
        if (entries_on_ && addr == mark_ && cpu_.board().nvic.current() == 0) {
            entries_.push_back({cpu_.board().now(), 0, false, false});
        }
        if (entries_on_ && (addr == systick_ || addr == rtc_ || addr == usart_)) {
            const Nvic& nvic = cpu_.board().nvic;
            const int e = nvic.current();
            if (e == kSysTick || e == kRtcWakeup || e == kUsart2) {
                const bool all =
                    nvic.active(kSysTick) && nvic.active(kRtcWakeup) && nvic.active(kUsart2);
                entries_.push_back({cpu_.board().now(), e, all, nvic.active(kUsart2)});
            }
        }
        if (usart_on_ && addr == usart_ && cpu_.board().nvic.current() == kUsart2) {
            usart_entries_.push_back(cpu_.instructions_in(kUsart2));
        }
        if (!passes_) return;
        if (addr == head_) {
            heads_.push_back(cpu_.instructions_in(0));
        } else if (addr == systick_ && cpu_.board().nvic.current() == kSysTick) {
            ticks_.push_back({cpu_.board().now(), cpu_.instructions_in(kUsart2)});
        }
    }

    EmuCpu& cpu_;
    std::uint32_t head_, systick_, usart_;
    bool usart_on_ = false;
    std::uint32_t rtc_ = 1, mark_ = 1;
    bool entries_on_ = false;
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> usart_entries_;
    bool masked_ = false;
    std::uint64_t since_ = 0, jumps_ = 0;
    std::uint32_t since_addr_ = 0;
    std::uint64_t stretches_ = 0;
    Stretch longest_;
    bool passes_ = false;
    std::vector<std::uint64_t> heads_;
    std::vector<Tick> ticks_;
};

std::uint64_t mode(const std::vector<std::uint64_t>& v) {
    std::map<std::uint64_t, std::size_t> n;
    for (const auto x : v) ++n[x];
    std::uint64_t best = 0;
    std::size_t count = 0;
    for (const auto& [x, k] : n) {
        if (k > count) {
            best = x;
            count = k;
        }
    }
    return best;
}

// A function the main loop calls once a pass, out of line in the image.
std::uint32_t loop_head(EmuCpu& cpu) {
    for (const char* name : {"Blk_LED_Stat_with_Init", "Commu_UART2"}) {
        try {
            return cpu.symbol(name);
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error("neither Blk_LED_Stat_with_Init nor Commu_UART2 is in the image");
}

// The image booted on a board, with a peer on the line and the observer attached.
// A word no stack frame of the firmware leaves behind by chance.
constexpr std::uint32_t kStackPaint = 0x5AC3A55Cu;

struct Chip {
    explicit Chip(const std::string& elf, BoardConfig config = {},
                  const std::vector<std::string>& between = {})
        : board(config),
          cpu(board, elf),
          peer(board),
          observer(cpu, loop_head(cpu), cpu.read_word(EmuCpu::kFlashBase + 4 * kSysTick),
                   cpu.read_word(EmuCpu::kFlashBase + 4 * kUsart2)) {
        // Link-time optimisation may have inlined some of them: those are covered where
        // they were inlined only if their caller is named too.
        std::vector<std::string> present;
        for (const auto& f : between) {
            try {
                cpu.symbol(f);
                present.push_back(f);
            } catch (const std::exception&) {
            }
        }
        if (!present.empty()) cpu.interrupt_between_instructions_in(present);
        paint_stack();
        cpu.run_for(1 * sec);  // start-up, the crystal's 0.5 s included
        if (cpu.halted()) throw std::runtime_error("trapped in " + cpu.trap()->handler);
    }
    // Everything from the end of the static data to the top of RAM, before the first
    // instruction: the deepest word that no longer holds the paint is the high-water.
    void paint_stack() {
        stack_top = cpu.symbol("_estack");
        stack_floor = cpu.symbol("_end");
        const std::vector<std::uint32_t> paint((stack_top - stack_floor) / 4, kStackPaint);
        cpu.write_memory(stack_floor, paint.data(), paint.size() * 4);
    }
    std::uint32_t stack_high_water() {
        std::vector<std::uint32_t> words((stack_top - stack_floor) / 4);
        cpu.read_memory(stack_floor, words.data(), words.size() * 4);
        std::size_t i = 0;
        while (i < words.size() && words[i] == kStackPaint) ++i;
        return stack_top - (stack_floor + 4 * static_cast<std::uint32_t>(i));
    }
    Board board;
    EmuCpu cpu;
    ScriptedPeer peer;
    Observer observer;
    std::uint32_t stack_top = 0, stack_floor = 0;
};

struct Exchange {
    std::vector<std::uint8_t> reply;
    Time last_end = 0;          // the request's last stop bit ends
    Time reply_start = 0;       // the reply's first start bit
    Time reply_last_start = 0;  // the reply's last start bit
    Time silence_tick = 0;      // the SysTick that found the silence complete
    std::int64_t loop = 0;      // main-loop instructions beyond waiting
    std::uint64_t usart = 0;    // USART2 interrupt, last request byte in to reply's end
    std::uint64_t usart_rx = 0, usart_tx = 0;   // the whole request in; the whole reply out
    std::vector<std::uint64_t> per_rx, per_tx;  // each USART2 entry's instructions
    std::vector<std::uint64_t> wait_pass;       // the waiting passes' costs, in order seen
};

// A pass whose cost comes up again and again is a waiting pass (the loop polling for the
// silence, for the transmitter, or idle). Any other pass did work: it counts for what it
// cost beyond the waiting pass before it.
struct Loop {
    std::int64_t extra = 0;
    std::vector<std::uint64_t> waiting;
};
Loop beyond_waiting(const std::vector<std::uint64_t>& passes) {
    constexpr std::size_t kRepeats = 16;
    std::map<std::uint64_t, std::size_t> seen;
    for (const auto c : passes) ++seen[c];
    Loop loop;
    std::optional<std::uint64_t> wait;
    for (const auto c : passes) {
        if (seen[c] >= kRepeats) {
            if (wait != c) loop.waiting.push_back(c);
            wait = c;
        } else {
            // Before any waiting pass: against the first waiting cost there is.
            std::uint64_t base = 0;
            if (wait) {
                base = *wait;
            } else {
                for (const auto d : passes) {
                    if (seen[d] >= kRepeats) {
                        base = d;
                        break;
                    }
                }
            }
            loop.extra += static_cast<std::int64_t>(c) - static_cast<std::int64_t>(base);
        }
    }
    return loop;
}

// Sends `request` and waits for `reply_length` bytes back. From the start of the
// request's last byte to the reply's end every instruction is executed (no idle jumps),
// and the command's instructions are counted: the USART2 interrupt's, and the main loop's
// beyond its waiting passes.
// With `count` false only the line's times are taken, and idle jumps stay on.
Exchange exchange(Chip& chip, const std::vector<std::uint8_t>& request, std::size_t reply_length,
                  bool count = true) {
    EmuCpu& cpu = chip.cpu;
    chip.peer.clear();
    const std::uint64_t usart0 = cpu.instructions_in(kUsart2);
    chip.observer.follow_usart();
    chip.peer.send(request);
    Exchange x;
    x.last_end = chip.peer.line_free_at();
    cpu.run_until(x.last_end - kFrame + kBit);
    cpu.set_idle_jumps(!count);
    chip.observer.follow_passes();
    const std::uint64_t usart1 = cpu.instructions_in(kUsart2);
    const bool whole = cpu.run_until_true(
        [&] { return chip.peer.received().size() >= reply_length; }, 2 * sec, 100 * us);
    cpu.run_for(2 * kFrame);  // anything the port does after its last byte
    chip.observer.stop_passes();
    chip.observer.stop_usart();
    cpu.set_idle_jumps(true);
    if (!whole) throw std::runtime_error("no whole reply within 2 s");
    const auto& rx = chip.peer.received();
    x.reply = chip.peer.bytes();
    x.reply_start = rx.front().start;
    x.reply_last_start = rx.back().start;
    x.usart = cpu.instructions_in(kUsart2) - usart1;
    // The last SysTick before the reply is the one that found the silence complete: every
    // USART2 interrupt before it received, every one after it sent.
    const auto& ticks = chip.observer.ticks();
    const auto after = std::find_if(ticks.begin(), ticks.end(),
                                    [&](const Observer::Tick& t) { return t.at >= x.reply_start; });
    if (after == ticks.begin()) throw std::runtime_error("no SysTick before the reply");
    const Observer::Tick& silence = *(after - 1);
    x.silence_tick = silence.at;
    x.usart_rx = silence.usart - usart0;
    x.usart_tx = cpu.instructions_in(kUsart2) - silence.usart;
    const auto& e = chip.observer.usart_entries();
    for (std::size_t k = 0; k < e.size(); ++k) {
        const std::uint64_t end = k + 1 < e.size() ? e[k + 1] : cpu.instructions_in(kUsart2);
        (e[k] < silence.usart ? x.per_rx : x.per_tx).push_back(end - e[k]);
    }
    const auto& h = chip.observer.heads();
    if (h.size() < 100) throw std::runtime_error("the main loop's passes are not seen");
    std::vector<std::uint64_t> passes;
    for (std::size_t k = 0; k + 1 < h.size(); ++k) passes.push_back(h[k + 1] - h[k]);
    const Loop loop = beyond_waiting(passes);
    x.loop = loop.extra;
    x.wait_pass = loop.waiting;
    return x;
}

// The commonest, the mean and the range of per-entry counts, said in words.
std::string spread(const std::vector<std::uint64_t>& v, const char* what, const char* over) {
    if (v.empty()) return "none";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    double sum = 0;
    for (const auto x : v) sum += static_cast<double>(x);
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "the commonest of %zu %s counts over %s; mean %.1f, %llu to %llu", v.size(), what,
                  over, sum / static_cast<double>(v.size()), static_cast<unsigned long long>(*lo),
                  static_cast<unsigned long long>(*hi));
    return buf;
}

std::string text_of(const std::vector<std::uint8_t>& b) {
    std::string s;
    for (const auto c : b) {
        if (c == 0) {
            s += "\\0";
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

void command_figures(Chip& chip) {
    struct Command {
        const char* key;
        const char* label;
        std::vector<std::uint8_t> request;
        std::size_t reply;
        const char* expect;  // the reply starts with this
    };
    const Command commands[] = {
        {"instructions_per_command_rtc_c00", "RTC C00,2024/02/29 12:00:00 (set)",
         bytes_of("RTC C00,2024/02/29 12:00:00", true), 25, "OK : RTC C00 : Set RTC OK"},
        {"instructions_per_command_rtc_c01", "RTC C01 (read the RTC)", bytes_of("RTC C01", true),
         34, "OK : RTC C01 : 2024/02/29 12:00:"},
        {"instructions_per_command_rtc_c02", "RTC C02 (read the counter)",
         bytes_of("RTC C02", true), 34, "OK : RTC C02 : 2024/02/29 12:00:"},
    };
    for (const Command& c : commands) {
        chip.cpu.run_for(200 * ms);
        const Exchange x = exchange(chip, c.request, c.reply);
        const std::string reply = text_of(x.reply);
        if (reply.rfind(c.expect, 0) != 0) {
            throw std::runtime_error(std::string(c.label) + ": reply \"" + reply + "\"");
        }
        put(c.key, static_cast<double>(x.loop) + static_cast<double>(x.usart), "count",
            "instructions", std::string("instructions per command: ") + c.label,
            "main loop " + std::to_string(x.loop) + ", USART2 interrupt " +
                std::to_string(x.usart));
    }

    // The longest message there is, echoed whole.
    chip.cpu.run_for(200 * ms);
    const auto msg = counting_message(kLongest);
    const Exchange x = exchange(chip, msg, msg.size());
    if (x.reply != msg) throw std::runtime_error("the 2048-byte message did not come back whole");
    put("instructions_per_command_echo_2048",
        static_cast<double>(x.loop) + static_cast<double>(x.usart), "count", "instructions",
        "instructions per command: a 2048-byte message echoed",
        "main loop " + std::to_string(x.loop) + ", USART2 interrupt " + std::to_string(x.usart));
    put("instructions_per_received_byte", static_cast<double>(mode(x.per_rx)), "count",
        "instructions", "USART2 interrupt per received byte (vector to return)",
        spread(x.per_rx, "entry", "the 2048 bytes of one message"));
    put("instructions_per_sent_byte", static_cast<double>(mode(x.per_tx)), "count", "instructions",
        "USART2 interrupt per sent byte (vector to return)",
        spread(x.per_tx, "entry", "the reply's 2048 bytes, the end of transmission included"));
    const double span = static_cast<double>(x.reply_last_start - x.reply_start) / sec;
    put("long_reply_bytes_per_second", (kLongest - 1) / span, "board", "B/s",
        "2048-byte reply: bytes per board second",
        "first to last start bit; the line carries at most 11520 B/s at 115200 8N1");
}

// The reply's first start bit after the SysTick that finds the request's silence
// complete, and after the request's last stop bit. The silence is counted in ticks, so
// the second depends on where the last byte falls in the millisecond: eight phases, an
// eighth of a tick apart.
void silence_figures(Chip& chip) {
    std::vector<double> latency, gap;
    for (int phase = 0; phase < 8; ++phase) {
        chip.cpu.run_for(200 * ms);
        const Time tick = chip.board.now() - chip.board.now() % ms;
        const Time begin = tick + 2 * ms + static_cast<Time>(phase) * ms / 8;
        chip.cpu.run_until(begin - 7 * kFrame);  // the request is 8 bytes
        const Exchange x = exchange(chip, bytes_of("RTC C02", true), 34, false);
        latency.push_back(static_cast<double>(x.reply_start - x.silence_tick) / us);
        gap.push_back(static_cast<double>(x.reply_start - x.last_end) / ms);
    }
    const auto [lo, hi] = std::minmax_element(latency.begin(), latency.end());
    put("reply_start_after_silence_us", *hi, "board", "us",
        "reply's first start bit after the tick that ends the silence (RTC C02, worst)",
        "over 8 phases of the request against the 1 ms tick; best " + std::to_string(*lo));
    const auto [glo, ghi] = std::minmax_element(gap.begin(), gap.end());
    put("reply_gap_min_ms", *glo, "board", "ms",
        "request's last stop bit to the reply's first start bit (shortest)",
        "the 50 ms silence is counted in whole ticks");
    put("reply_gap_max_ms", *ghi, "board", "ms",
        "request's last stop bit to the reply's first start bit (longest)");
}

void interrupt_figures(Chip& chip) {
    const auto per = [&](int e, const char* key, const char* label, Time span) {
        const auto n0 = chip.cpu.instructions_in(e);
        const auto k0 = chip.board.nvic.taken(e);
        chip.cpu.run_for(span);
        const auto k = chip.board.nvic.taken(e) - k0;
        if (k == 0) throw std::runtime_error(std::string(label) + ": not taken");
        put(key, static_cast<double>(chip.cpu.instructions_in(e) - n0) / static_cast<double>(k),
            "count", "instructions", label, "mean of " + std::to_string(k));
    };
    per(kSysTick, "instructions_per_systick", "SysTick interrupt (vector to return)", 1 * sec);
    per(kRtcWakeup, "instructions_per_rtc_wakeup", "RTC wake-up interrupt (vector to return)",
        5 * sec);

    chip.cpu.set_idle_jumps(false);
    chip.observer.follow_passes();
    chip.cpu.run_for(20 * ms);
    chip.observer.stop_passes();
    chip.cpu.set_idle_jumps(true);
    const auto& h = chip.observer.heads();
    if (h.size() < 100) throw std::runtime_error("the main loop's passes are not seen");
    std::vector<std::uint64_t> passes;
    for (std::size_t k = 0; k + 1 < h.size(); ++k) passes.push_back(h[k + 1] - h[k]);
    put("instructions_per_idle_pass", static_cast<double>(mode(passes)), "count", "instructions",
        "main-loop pass, idle (both jobs waiting)",
        "the commonest of " + std::to_string(passes.size()) + " passes");
}

void masked_figures(const Chip& chip, const Names& names) {
    const auto& m = chip.observer.longest_masked();
    put("longest_masked_instructions", static_cast<double>(m.instructions), "count", "instructions",
        "longest stretch with PRIMASK set or BASEPRI non-zero",
        "from " + names.at(m.from) + " to " + names.at(m.to) + "; " +
            std::to_string(chip.observer.masked_stretches()) +
            " stretches seen over start-up, commands, the 2048-byte echo" +
            (m.jumped ? "; board time jumped inside it: a lower bound" : ""));
}

// The deepest stack the image can be driven to: the longest message, then a byte with a
// framing error (the port's error path takes the port down and brings it up again), that
// byte's flags rising while the SysTick handler runs and the RTC wake-up rising while the
// USART2 handler runs, so that all three handlers are nested, SysTick (the lowest) at the
// bottom. The wake-up comes when the crystal says; the bench moves the tick to it (a write
// to SysTick VAL a period earlier, as a debugger could) and times the bytes to both, the
// wake-up swept across the USART2 handler. Returns the deepest painted high-water.
struct Worst {
    std::uint32_t high_water = 0;
    int runs = 0, nested = 0;
    // One run done: it must not have trapped; it nested as wanted if one of the observed
    // entries is `nested_entry`.
    template <class Pred>
    void add(Chip& chip, Pred nested_entry) {
        if (chip.cpu.halted()) {
            throw std::runtime_error("worst case: trapped in " + chip.cpu.trap()->handler);
        }
        ++runs;
        const auto& entries = chip.observer.entries();
        if (std::any_of(entries.begin(), entries.end(), nested_entry)) ++nested;
        high_water = std::max(high_water, chip.stack_high_water());
    }
};

constexpr std::uint32_t kSysTickVal = 0x08;

std::uint32_t vector_of(EmuCpu& cpu, int exception) {
    return cpu.read_word(EmuCpu::kFlashBase + 4 * static_cast<std::uint32_t>(exception));
}

// When each handler was first entered after `from`.
Time first_entry(const Observer& o, int exception, Time from = 0) {
    for (const auto& e : o.entries()) {
        if (e.exception == exception && e.at >= from) return e.at;
    }
    return 0;
}

struct Timing {
    Time wakeup = 0;            // the first wake-up after start-up
    Time flag_after_start = 0;  // a byte's flags rise this long after its start bit
};

// The wake-up's moment depends on the start-up's exact timing, and so on where interrupts
// may be taken: `between` is the list the runs will use.
Time wakeup_with(const std::string& elf, const std::vector<std::string>& between) {
    Chip chip(elf, {}, between);
    chip.observer.follow_entries(vector_of(chip.cpu, kRtcWakeup));
    chip.cpu.run_for(1500 * ms);
    const Time t = first_entry(chip.observer, kRtcWakeup);
    if (t == 0) throw std::runtime_error("worst case: no wake-up within 2.5 s of reset");
    return t;
}

Timing timing(const std::string& elf) {
    Chip chip(elf, {}, {"main", "Blk_LED_Stat_with_Init", "Commu_UART2"});
    chip.observer.follow_entries(vector_of(chip.cpu, kRtcWakeup));
    const Time start = chip.board.now() + 10 * us;
    chip.cpu.run_until(start);
    chip.peer.send(bytes_of("A", false));
    chip.cpu.run_for(1500 * ms);
    Timing t;
    t.flag_after_start = first_entry(chip.observer, kUsart2, start) - start;
    t.wakeup = first_entry(chip.observer, kRtcWakeup);
    if (t.wakeup == 0 || t.flag_after_start > 2 * kFrame) {
        throw std::runtime_error("worst case: no wake-up or no USART2 entry to time against");
    }
    return t;
}

// The main loop at its deepest, formatting the RTC C01 reply in the C library's printf, a
// byte with a framing error arriving then, and the wake-up during its handler: USART2 and
// the RTC nested on the deepest main-loop stack (SysTick cannot join them: a reply is
// formatted right after the tick that ends the request's silence, and is done long before
// the next).
Worst worst_in_command(const std::string& elf, const Timing& t) {
    const std::uint32_t mark = [&] {
        Chip probe(elf);
        return probe.cpu.symbol("_printf_i");
    }();
    const std::vector<std::string> between = {"USART2_IRQHandler", "_printf_i", "_printf_common",
                                              "_svfprintf_r", "__ssputs_r"};
    // Where printf starts, against the tick grid and the request, once.
    Time grid0 = 0, send0 = 0, printf0 = 0;
    {
        Chip chip(elf, {}, between);
        chip.observer.follow_entries(vector_of(chip.cpu, kRtcWakeup), mark);
        grid0 = chip.board.now() + 1 * ms;
        send0 = grid0 + 300 * us;
        chip.board.scheduler.at(grid0, [&] { chip.board.systick.write(kSysTickVal, 0); });
        chip.cpu.run_until(send0);
        chip.peer.send(bytes_of("RTC C01", true));
        chip.cpu.run_for(60 * ms);
        printf0 = first_entry(chip.observer, 0, send0);
        if (printf0 == 0) throw std::runtime_error("worst case: RTC C01 never reached printf");
    }
    const Time wakeup = wakeup_with(elf, between);
    Worst w;
    // The error's moment, swept across the whole formatting (some 10 us), every 0.3 us: the
    // print's deepest point lasts only a few instructions.
    for (Time lead = 200 * ns; lead <= 12000 * ns; lead += 300 * ns) {
        for (Time into = 100 * ns; into <= 1500 * ns; into += 200 * ns) {
            const Time flag = wakeup - into;
            const Time shift = flag - lead - printf0;
            Chip chip(elf, {}, between);
            chip.observer.follow_entries(vector_of(chip.cpu, kRtcWakeup), mark);
            if (grid0 + shift <= chip.board.now()) {
                throw std::runtime_error("worst case: no time to send");
            }
            chip.board.scheduler.at(grid0 + shift,
                                    [&] { chip.board.systick.write(kSysTickVal, 0); });
            chip.cpu.run_until(send0 + shift);
            chip.peer.send(bytes_of("RTC C01", true));
            chip.cpu.run_until(flag - t.flag_after_start);
            chip.peer.send_faulty('!', LineFault::framing);
            chip.cpu.run_until(wakeup + 100 * ms);
            w.add(chip, [](const auto& e) { return e.exception == kRtcWakeup && e.in_usart; });
        }
    }
    return w;
}

Worst worst_stack(const std::string& elf, const Timing& timing) {
    const std::vector<std::string> between = {"SysTick_Handler", "USART2_IRQHandler"};
    const Time wakeup = wakeup_with(elf, between), flag_after_start = timing.flag_after_start;
    Worst w;
    constexpr Time kIntoTick = 25 * ns;  // the faulty byte's flags, after the SysTick entry
    for (Time into = 100 * ns; into <= 2500 * ns; into += 200 * ns) {
        Chip chip(elf, {}, between);
        chip.observer.follow_entries(vector_of(chip.cpu, kRtcWakeup));
        const Time flag = wakeup - into;
        const Time faulty = flag - flag_after_start;
        const Time first = faulty - kLongest * kFrame;
        const Time tick = flag - kIntoTick;
        if (first <= chip.board.now()) throw std::runtime_error("worst case: no time to send");
        chip.board.scheduler.at(tick - 1 * ms, [&] { chip.board.systick.write(kSysTickVal, 0); });
        chip.cpu.run_until(first);
        chip.peer.send(counting_message(kLongest));
        chip.peer.send_faulty('!', LineFault::framing);
        chip.cpu.run_until(wakeup + 200 * ms);
        w.add(chip, [](const auto& e) { return e.all_three; });
    }
    return w;
}

// Host speed of the idle firmware: with idle jumps (what a run of the board gets) and
// without (every polling instruction executed).
void speed_figures(const std::string& elf) {
    Board board;
    EmuCpu cpu(board, elf);
    cpu.run_for(1 * sec);
    std::vector<double> mips, slow;
    for (int i = 0; i < host_runs; ++i) {
        cpu.set_idle_jumps(false);
        const auto n0 = cpu.instructions();
        const Time span = 50 * ms;
        const double host = host_seconds([&] { cpu.run_for(span); });
        mips.push_back(static_cast<double>(cpu.instructions() - n0) / host);
        slow.push_back(static_cast<double>(span) / sec / host);
    }
    cpu.set_idle_jumps(true);
    put("emulated_instructions_per_second", median(mips), "host", "instructions/s",
        "emulated instructions per host second, idle firmware, no idle jumps",
        runs_note(host_runs) + " of 50 board ms");
    put("emulated_board_speed_idle_no_jumps", median(slow), "host", "board s / host s",
        "emulated board speed, idle, no idle jumps", runs_note(host_runs));
    std::vector<double> idle;
    const Time idle_span = 60 * sec;
    for (int i = 0; i < long_host_runs; ++i) {
        idle.push_back(static_cast<double>(idle_span) / sec /
                       host_seconds([&] { cpu.run_for(idle_span); }));
    }
    put("emulated_board_speed_idle", median(idle), "host", "board s / host s",
        "emulated board speed, idle firmware", runs_note(long_host_runs) + " of 60 board s");
}

// Host speed while the peer echoes 2048-byte messages back to back: the next message
// starts as soon as the previous echo is in.
void echo_speed_figures(const std::string& elf) {
    std::vector<double> speed;
    const auto msg = counting_message(kLongest);
    for (int i = 0; i < long_host_runs; ++i) {
        Board board;
        EmuCpu cpu(board, elf);
        ScriptedPeer peer(board);
        cpu.run_for(1 * sec);
        const Time t0 = board.now();
        const double host = host_seconds([&] {
            for (int m = 0; m < 5; ++m) {
                peer.clear();
                peer.send(msg);
                if (!cpu.run_until_true([&] { return peer.received().size() >= msg.size(); },
                                        2 * sec)) {
                    throw std::runtime_error("echo speed: no whole echo");
                }
            }
        });
        speed.push_back(static_cast<double>(board.now() - t0) / sec / host);
    }
    put("emulated_board_speed_echo", median(speed), "host", "board s / host s",
        "emulated board speed, 2048-byte messages echoed back to back",
        runs_note(long_host_runs) + " of 5 messages");
}

void calendar_figures(Chip& chip) {
    const std::uint32_t to_count = chip.cpu.symbol("ConvTimeToULONG");
    const std::uint32_t to_text = chip.cpu.symbol("ConvUlongSecToTimeString");
    constexpr std::uint32_t kFields = 0x20010000, kText = 0x20010100;
    struct Case {
        const char* text;
        std::uint8_t fields[9];
    };
    const Case cases[] = {{"2000/01/01 00:00:00", {2, 0, 0, 1, 1, 0, 0, 0, 0}},
                          {"2099/12/31 23:59:59", {2, 0, 99, 12, 31, 0, 23, 59, 59}}};
    std::uint64_t worst_count = 0, worst_text = 0;
    for (const Case& c : cases) {
        chip.cpu.write_memory(kFields, c.fields, sizeof c.fields);
        std::uint64_t n = 0;
        const std::uint32_t count = chip.cpu.call(to_count, {kFields}, &n);
        worst_count = std::max(worst_count, n);
        char text[20] = {};
        chip.cpu.call(to_text, {count, kText}, &n);
        worst_text = std::max(worst_text, n);
        chip.cpu.read_memory(kText, text, 19);
        if (std::strcmp(text, c.text) != 0) {
            throw std::runtime_error(std::string("calendar round trip of ") + c.text + ": " + text);
        }
    }
    put("instructions_per_date_to_count", static_cast<double>(worst_count), "count", "instructions",
        "ConvTimeToULONG on the chip (date and time to seconds)",
        "the longer of 2000/01/01 00:00:00 and 2099/12/31 23:59:59");
    put("instructions_per_count_to_text", static_cast<double>(worst_text), "count", "instructions",
        "ConvUlongSecToTimeString on the chip (seconds to text)", "the longer of the same two");
}

// The engine alone, no board: a register-only loop and one that stores to RAM each pass,
// with and without a block hook. It shows what the hook costs and what a RAM store costs.
double engine_mips(bool store, bool hook, bool fast_stores = false) {
    const std::uint32_t passes = store ? 1'000'000 : 10'000'000;
    uc_engine* uc = nullptr;
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
    std::vector<std::uint16_t> flash(0x800), ram(0x800);
    const auto lo = static_cast<std::uint16_t>(passes & 0xFFFF);
    const auto hi = static_cast<std::uint16_t>(passes >> 16);
    // At 0x000: ldr r2,=N; 1: adds r0,#1; subs r2,#1; bne 1b; b .
    const std::uint16_t alu[] = {0x4A02, 0x3001, 0x3A01, 0xD1FC, 0xE7FE, 0, lo, hi};
    // At 0x100: ldr r1,=RAM; ldr r2,=N; 1: adds r0,#1; str r0,[r1]; subs r2,#1; bne 1b; b .
    const std::uint16_t st[] = {0x4903, 0x4A04, 0x3001, 0x6008, 0x3A01, 0xD1FB,
                                0xE7FE, 0,      0,      0x2000, lo,     hi};
    std::memcpy(flash.data(), alu, sizeof alu);
    std::memcpy(flash.data() + 0x80, st, sizeof st);
    uc_mem_map_ptr(uc, 0x08000000, flash.size() * 2, UC_PROT_READ | UC_PROT_EXEC, flash.data());
    uc_mem_map_ptr(uc, 0x20000000, ram.size() * 2, UC_PROT_ALL, ram.data());
    std::optional<RamStores> stores;
    if (fast_stores) stores.emplace(uc, 0x20000000, static_cast<std::uint32_t>(ram.size() * 2));
    static std::uint64_t blocks = 0;
    uc_hook h;
    if (hook) {
        uc_hook_add(uc, &h, UC_HOOK_BLOCK,
                    reinterpret_cast<void*>(
                        +[](uc_engine*, std::uint64_t, std::uint32_t, void*) { ++blocks; }),
                    nullptr, 1, 0);
    }
    const std::uint32_t begin = store ? 0x08000100 : 0x08000000;
    const std::uint32_t end = store ? 0x0800010C : 0x08000008;
    const double host = host_seconds([&] { uc_emu_start(uc, begin | 1u, end, 0, 0); });
    stores.reset();
    uc_close(uc);
    return (store ? 4.0 : 3.0) * passes / host;
}

void engine_figures() {
    struct Case {
        const char* key;
        const char* label;
        bool store, hook, fast_stores;
    };
    const Case cases[] = {
        {"engine_register_loop", "engine alone: register loop, no hook", false, false, false},
        {"engine_register_loop_hooked", "engine alone: register loop, empty block hook", false,
         true, false},
        {"engine_store_loop", "engine alone: RAM store loop, no hook", true, false, false},
        {"engine_store_loop_hooked", "engine alone: RAM store loop, empty block hook", true, true,
         false},
        {"engine_store_loop_fast", "engine alone: RAM store loop, no hook, stores on the fast path",
         true, false, true},
    };
    for (const Case& c : cases) {
        std::vector<double> v;
        for (int i = 0; i < host_runs; ++i)
            v.push_back(engine_mips(c.store, c.hook, c.fast_stores));
        put(c.key, median(v), "host", "instructions/s", c.label, runs_note(host_runs));
    }
}

// Host instructions, for a run under callgrind (bench.py runs `valgrind --tool=callgrind
// --instr-atstart=no bench_emu --host-instructions FILE`): each span is collected alone and
// dumped under its key, and FILE gets what the span did (guest instructions, board time,
// replies); bench.py divides the dumps' totals by them. Unlike host seconds, these do not
// depend on what else the machine runs.
struct Span {
    std::string key;
    std::uint64_t guest = 0;
    Time board = 0;
    std::uint64_t replies = 0;
};
std::vector<Span> spans;

template <class Fn>
void measure_span(const std::string& key, EmuCpu& cpu, Fn&& fn) {
    Span s{key};
    const std::uint64_t n0 = cpu.instructions();
    const Time t0 = cpu.board().now();
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    s.replies = fn();
    CALLGRIND_DUMP_STATS_AT(key.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
    s.guest = cpu.instructions() - n0;
    s.board = cpu.board().now() - t0;
    spans.push_back(s);
}

std::uint64_t echo_flood(EmuCpu& cpu, ScriptedPeer& peer, int messages) {
    const auto msg = counting_message(kLongest);
    for (int m = 0; m < messages; ++m) {
        peer.clear();
        peer.send(msg);
        if (!cpu.run_until_true([&] { return peer.received().size() >= msg.size(); }, 2 * sec)) {
            throw std::runtime_error("echo flood: no whole echo");
        }
    }
    return static_cast<std::uint64_t>(messages);
}

void host_instruction_spans(const std::string& elf, const std::string& path) {
    {
        Board board;
        EmuCpu cpu(board, elf);
        cpu.run_for(1 * sec);
        cpu.set_idle_jumps(false);
        measure_span("emu_idle_no_jumps", cpu, [&] {
            cpu.run_for(20 * ms);
            return 0;
        });
        cpu.set_idle_jumps(true);
        measure_span("emu_idle", cpu, [&] {
            cpu.run_for(10 * sec);
            return 0;
        });
    }
    {
        Board board;
        EmuCpu cpu(board, elf);
        ScriptedPeer peer(board);
        cpu.run_for(1 * sec);
        measure_span("emu_echo_flood", cpu, [&] { return echo_flood(cpu, peer, 2); });
    }
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    for (const Span& s : spans) {
        out << s.key << '\t' << s.guest << '\t' << s.board << '\t' << s.replies << '\n';
    }
}

std::string shown(const Figure& f) {
    if (f.kind == "text") return f.note;
    char buf[64];
    const double a = f.value < 0 ? -f.value : f.value;
    if (f.unit == "instructions/s") {
        std::snprintf(buf, sizeof buf, "%.1f M/s", f.value / 1e6);
    } else if (a >= 100 || (f.kind == "count" &&
                            f.value == static_cast<double>(static_cast<long long>(f.value)))) {
        std::snprintf(buf, sizeof buf, "%.0f %s", f.value, f.unit.c_str());
    } else {
        std::snprintf(buf, sizeof buf, "%.2f %s", f.value, f.unit.c_str());
    }
    return buf;
}

void write_tsv(const std::string& path) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    const auto clean = [](std::string s) {
        std::replace(s.begin(), s.end(), '\t', ' ');
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    };
    char num[64];
    for (const Figure& f : figures) {
        std::snprintf(num, sizeof num, "%.17g", f.value);
        out << f.key << '\t' << num << '\t' << f.kind << '\t' << clean(f.unit) << '\t'
            << clean(f.label) << '\t' << clean(f.note) << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string elf = FIRMWARE_ELF;
    std::string tsv;
    bool stack_only = false;
    std::string spans_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tsv" && i + 1 < argc) {
            tsv = argv[++i];
        } else if (a == "--quick") {
            host_runs = long_host_runs = 1;
        } else if (a == "--host-instructions" && i + 1 < argc) {
            spans_path = argv[++i];
        } else if (a == "--stack") {
            stack_only = true;
        } else if (!a.empty() && a[0] != '-') {
            elf = a;
        } else {
            std::fprintf(stderr,
                         "usage: bench_emu [--tsv FILE] [--quick] [--stack] "
                         "[--host-instructions FILE] [firmware.elf]\n");
            return 2;
        }
    }
    try {
        if (!spans_path.empty()) {
            host_instruction_spans(elf, spans_path);
            return 0;
        }
        const Names names(elf);
        if (!stack_only) {
            Chip chip(elf);
            interrupt_figures(chip);
            command_figures(chip);
            silence_figures(chip);
            // Before the calendar calls, which the bench makes below the main loop's stack.
            put("stack_high_water_painted_bytes", chip.stack_high_water(), "count", "B",
                "stack high-water, painted RAM (start-up, the commands, the echoes above)",
                "deepest word below _estack written since reset");
            calendar_figures(chip);
            masked_figures(chip, names);
            if (!chip.board.warnings().empty()) {
                put_text("board_warnings", "board warnings", chip.board.warnings_text());
            }
        }
        {
            const Timing t = timing(elf);
            const Worst c = worst_in_command(elf, t);
            put("stack_high_water_printf_bytes", c.high_water, "count", "B",
                "stack high-water, painted RAM: RTC C01's reply in printf, a framing error, the "
                "wake-up inside its USART2 handler",
                std::to_string(c.nested) + " of " + std::to_string(c.runs) +
                    " runs took the wake-up inside the USART2 handler");
            const Worst w = worst_stack(elf, t);
            put("stack_high_water_nested_bytes", w.high_water, "count", "B",
                "stack high-water, painted RAM: 2048 bytes, a framing error, SysTick > "
                "USART2 > RTC wake-up nested",
                std::to_string(w.nested) + " of " + std::to_string(w.runs) +
                    " runs nested all three, the wake-up swept across the USART2 handler");
        }
        if (!stack_only) {
            speed_figures(elf);
            echo_speed_figures(elf);
            engine_figures();
        }
        if (!tsv.empty()) write_tsv(tsv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_emu: %s\n", e.what());
        return 1;
    }
    std::size_t w = 0;
    for (const Figure& f : figures) w = std::max(w, f.label.size());
    std::printf("Emulated Cortex-M4 on the board, image %s\n\n", elf.c_str());
    for (const Figure& f : figures) {
        std::printf("  %-*s  %s\n", static_cast<int>(w), f.label.c_str(), shown(f).c_str());
    }
    return 0;
}
