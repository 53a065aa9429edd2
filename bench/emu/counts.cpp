// Exact figures: instructions per interrupt, per main-loop pass, per command and per
// calendar conversion, the longest stretch masked, and the line's timing in board time.
#include "emu_bench.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace emu_bench {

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

void masked_figures(const Chip& chip, const Names& names) {
    const auto& m = chip.observer.longest_masked();
    put("longest_masked_instructions", static_cast<double>(m.instructions), "count", "instructions",
        "longest stretch with PRIMASK set or BASEPRI non-zero",
        "from " + names.at(m.from) + " to " + names.at(m.to) + "; " +
            std::to_string(chip.observer.masked_stretches()) +
            " stretches seen over start-up, commands, the 2048-byte echo" +
            (m.jumped ? "; board time jumped inside it: a lower bound" : ""));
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

}  // namespace emu_bench
