// The emulated chip's bench (bench_emu): what its parts share. The figures it reports,
// the image booted on a board with a peer on the line and an observer of every block, and
// an exchange of a request and its reply, counted.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "board.hpp"
#include "elf_image.hpp"
#include "emu_cpu.hpp"
#include "serial_peer.hpp"
#include "stack_use.hpp"

namespace emu_bench {

using namespace sim;

inline constexpr int kSysTick = 15;
inline constexpr int kRtcWakeup = 16 + 3;
inline constexpr int kUsart2 = 16 + 38;
inline constexpr Time kBit = sec / 115200;
inline constexpr Time kFrame = 10 * sec / 115200;
inline constexpr std::size_t kLongest = 2048;  // the receive and reply buffers

// ---- Figures (figures.cpp) ----

extern int host_runs;       // short host-time figures
extern int long_host_runs;  // figures that take a second or more each

struct Figure {
    std::string key;
    double value = 0;
    std::string kind;  // count, board, host, text
    std::string unit;
    std::string label;
    std::string note;
};
extern std::vector<Figure> figures;

void put(const std::string& key, double value, const std::string& kind, const std::string& unit,
         const std::string& label, const std::string& note = "");
void put_text(const std::string& key, const std::string& label, const std::string& text);
double median(std::vector<double> v);
std::string runs_note(int n);
// A host-time figure: the median of its runs, their spread in the note, where a run slowed
// by a busy host shows instead of moving the figure unseen.
void put_runs(const std::string& key, const std::vector<double>& runs, const std::string& unit,
              const std::string& label, const std::string& what = "");
// The value as the table shows it.
std::string shown(const Figure& f);
// One figure a line (key, value, kind, unit, label, note), for bench.py.
void write_tsv(const std::string& path);

double host_seconds(auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- The chip (chip.cpp) ----

std::vector<std::uint8_t> bytes_of(const std::string& text, bool zero);
// A message that is no command: counting bytes, so a lost or moved byte shows in the echo.
std::vector<std::uint8_t> counting_message(std::size_t n);
std::string text_of(const std::vector<std::uint8_t>& b);
std::uint64_t mode(const std::vector<std::uint64_t>& v);
// The commonest, the mean and the range of per-entry counts, said in words.
std::string spread(const std::vector<std::uint64_t>& v, const char* what, const char* over);
std::uint32_t vector_of(EmuCpu& cpu, int exception);
// A function the main loop calls once a pass, out of line in the image.
std::uint32_t loop_head(EmuCpu& cpu);
// A symbol's name without its C++ mangling and parameters.
std::string demangled(const std::string& name);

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

// When each handler was first entered after `from`.
Time first_entry(const Observer& o, int exception, Time from = 0);

// The image booted on a board, with a peer on the line and the observer attached, its
// stack painted (sim::StackGauge) before the first instruction.
struct Chip {
    explicit Chip(const std::string& elf, BoardConfig config = {},
                  const std::vector<std::string>& between = {});
    // The deepest the stack has reached since reset, in bytes below _estack.
    std::uint32_t stack_high_water() { return stack.deepest(); }
    Board board;
    EmuCpu cpu;
    ScriptedPeer peer;
    Observer observer;
    StackGauge stack;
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

// Sends `request` and waits for `reply_length` bytes back. From the start of the
// request's last byte to the reply's end every instruction is executed (no idle jumps),
// and the command's instructions are counted: the USART2 interrupt's, and the main loop's
// beyond its waiting passes.
// With `count` false only the line's times are taken, and idle jumps stay on.
Exchange exchange(Chip& chip, const std::vector<std::uint8_t>& request, std::size_t reply_length,
                  bool count = true);

// ---- Instruction counts and line timing (counts.cpp) ----

void interrupt_figures(Chip& chip);
void command_figures(Chip& chip);
void silence_figures(Chip& chip);
void masked_figures(const Chip& chip, const Names& names);
void calendar_figures(Chip& chip);

// ---- The deepest stack (worst_stack.cpp) ----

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

struct Timing {
    Time wakeup = 0;            // the first wake-up after start-up
    Time flag_after_start = 0;  // a byte's flags rise this long after its start bit
};

Timing timing(const std::string& elf);
Worst worst_in_command(const std::string& elf, const Timing& t);
Worst worst_stack(const std::string& elf, const Timing& timing);

// ---- Host speed (speed.cpp) ----

void speed_figures(const std::string& elf);
void echo_speed_figures(const std::string& elf);
void engine_figures();
// For a run under callgrind: see speed.cpp.
void host_instruction_spans(const std::string& elf, const std::string& path);

}  // namespace emu_bench
