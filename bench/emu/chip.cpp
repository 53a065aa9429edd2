// The chip on its board, the messages sent to it, and an exchange on its line.
#include "emu_bench.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

namespace emu_bench {

namespace {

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

}  // namespace

std::vector<std::uint8_t> bytes_of(const std::string& text, bool zero) {
    std::vector<std::uint8_t> b(text.begin(), text.end());
    if (zero) b.push_back(0);
    return b;
}

std::vector<std::uint8_t> counting_message(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('A' + i % 26);
    return b;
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

std::uint32_t vector_of(EmuCpu& cpu, int exception) {
    return cpu.read_word(EmuCpu::kFlashBase + 4 * static_cast<std::uint32_t>(exception));
}

std::uint32_t loop_head(EmuCpu& cpu) {
    for (const char* name : {"Blk_LED_Stat_with_Init", "Commu_UART2"}) {
        try {
            return cpu.symbol(name);
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error("neither Blk_LED_Stat_with_Init nor Commu_UART2 is in the image");
}

Time first_entry(const Observer& o, int exception, Time from) {
    for (const auto& e : o.entries()) {
        if (e.exception == exception && e.at >= from) return e.at;
    }
    return 0;
}

std::string demangled(const std::string& name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string out(plain);
    std::free(plain);
    return out.substr(0, out.find('('));
}

Chip::Chip(const std::string& elf, BoardConfig config, const std::vector<std::string>& between)
    : board(config),
      cpu(board, elf),
      peer(board),
      observer(cpu, loop_head(cpu), cpu.read_word(EmuCpu::kFlashBase + 4 * kSysTick),
               cpu.read_word(EmuCpu::kFlashBase + 4 * kUsart2)),
      stack(cpu) {
    // Link-time optimisation may have inlined some of them: those are covered where they
    // were inlined only if their caller is named too.
    std::vector<std::string> present;
    for (const auto& f : between) {
        try {
            cpu.symbol(f);
            present.push_back(f);
        } catch (const std::exception&) {
        }
    }
    if (!present.empty()) cpu.interrupt_between_instructions_in(present);
    stack.paint();
    cpu.run_for(1 * sec);  // start-up, the crystal's 0.5 s included
    if (cpu.halted()) throw std::runtime_error("trapped in " + cpu.trap()->handler);
}

Exchange exchange(Chip& chip, const std::vector<std::uint8_t>& request, std::size_t reply_length,
                  bool count) {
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

}  // namespace emu_bench
