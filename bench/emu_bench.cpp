// Figures of the chip image under the emulated core, printed as one table: instructions per
// interrupt and per main-loop pass, the calendar conversions, and how fast board time runs.
//
//   bench_emu [firmware.elf]
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "board.hpp"
#include "emu_cpu.hpp"
#include "serial_peer.hpp"

using namespace sim;

namespace {

constexpr int kSysTick = 15;
constexpr int kRtcWakeup = 16 + 3;
constexpr int kUsart2 = 16 + 38;

struct Row {
    std::string what;
    std::string value;
};
std::vector<Row> rows;

void add(const std::string& what, const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    rows.push_back({what, buf});
}
void add_text(const std::string& what, const std::string& v) {
    rows.push_back({what, v});
}

double host_seconds(auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Per-exception instructions over one stretch of board time.
void per_interrupt(EmuCpu& cpu, Board& board, int e, const std::string& what, Time span) {
    const auto n0 = cpu.instructions_in(e);
    const auto k0 = board.nvic.taken(e);
    cpu.run_for(span);
    const auto k = board.nvic.taken(e) - k0;
    if (k == 0) {
        add_text(what, "not taken");
        return;
    }
    add(what, "%.1f", static_cast<double>(cpu.instructions_in(e) - n0) / static_cast<double>(k));
}

void firmware_figures(const std::string& elf) {
    Board board;
    EmuCpu cpu(board, elf);
    cpu.run_for(1 * sec);  // start-up, the crystal's 0.5 s included
    if (cpu.halted()) throw std::runtime_error("trapped in " + cpu.trap()->handler);

    per_interrupt(cpu, board, kSysTick, "instructions per SysTick interrupt", 1 * sec);
    per_interrupt(cpu, board, kRtcWakeup, "instructions per RTC wake-up interrupt", 5 * sec);

    // Main-loop passes, executed one by one: the LED job runs once per pass.
    cpu.set_idle_jumps(false);
    cpu.watch(cpu.symbol("Blk_LED_Stat_with_Init"));
    const auto thread0 = cpu.instructions_in(0);
    const auto all0 = cpu.instructions();
    const Time span = 20 * ms;
    const double host = host_seconds([&] { cpu.run_for(span); });
    add("instructions per idle main-loop pass", "%.1f",
        static_cast<double>(cpu.instructions_in(0) - thread0) /
            static_cast<double>(cpu.watch_hits()));
    add("emulated instructions per host second, no idle jumps (M)", "%.1f",
        static_cast<double>(cpu.instructions() - all0) / host / 1e6);
    add("board seconds per host second, idle, no idle jumps", "%.3f",
        static_cast<double>(span) / sec / host);
    cpu.set_idle_jumps(true);

    const Time idle_span = 120 * sec;
    const auto n0 = cpu.instructions();
    const double idle_host = host_seconds([&] { cpu.run_for(idle_span); });
    add("board seconds per host second, idle firmware", "%.1f",
        static_cast<double>(idle_span) / sec / idle_host);
    add("instructions per board second, idle firmware", "%.0f",
        static_cast<double>(cpu.instructions() - n0) / (static_cast<double>(idle_span) / sec));

    // Serial: a message that is no command comes back whole; reception first, then the reply.
    ScriptedPeer peer(board);
    std::string msg;
    for (int i = 0; i < 64; ++i) msg += static_cast<char>('A' + i % 26);
    const auto rx0 = cpu.instructions_in(kUsart2);
    peer.send(msg);
    cpu.run_until(peer.line_free_at() + 5 * ms);
    add("instructions per received USART2 byte (interrupt)", "%.1f",
        static_cast<double>(cpu.instructions_in(kUsart2) - rx0) / static_cast<double>(msg.size()));
    const auto tx0 = cpu.instructions_in(kUsart2);
    cpu.run_until_true([&] { return peer.received().size() >= msg.size(); }, 1 * sec);
    cpu.run_for(5 * ms);
    add_text("reply to the 64-byte message", peer.text() == msg ? "echoed whole" : "WRONG");
    add("instructions per sent USART2 byte (interrupt)", "%.1f",
        static_cast<double>(cpu.instructions_in(kUsart2) - tx0) / static_cast<double>(msg.size()));
    if (!board.warnings().empty()) add_text("board warnings", board.warnings_text());
}

void calendar_figures(const std::string& elf) {
    Board board;
    EmuCpu cpu(board, elf);
    cpu.run_for(1 * sec);  // initialised data in place
    std::uint32_t to_count = 0, to_text = 0;
    try {
        to_count = cpu.symbol("ConvTimeToULONG");
        to_text = cpu.symbol("ConvUlongSecToTimeString");
    } catch (const std::exception&) {
        add_text("calendar conversions", "not in the image");
        return;
    }
    constexpr std::uint32_t kFields = 0x20010000, kText = 0x20010100;
    struct Case {
        const char* text;
        std::uint8_t fields[9];
    };
    const Case cases[] = {{"2000/01/01 00:00:00", {2, 0, 0, 1, 1, 0, 0, 0, 0}},
                          {"2026/12/20 19:30:00", {2, 0, 26, 12, 20, 0, 19, 30, 0}},
                          {"2099/12/31 23:59:59", {2, 0, 99, 12, 31, 0, 23, 59, 59}}};
    for (const Case& c : cases) {
        cpu.write_memory(kFields, c.fields, sizeof c.fields);
        std::uint64_t n = 0;
        const std::uint32_t count = cpu.call(to_count, {kFields}, &n);
        add(std::string("ConvTimeToULONG(") + c.text + ")", "%.0f", static_cast<double>(n));
        char text[20] = {};
        cpu.call(to_text, {count, kText}, &n);
        cpu.read_memory(kText, text, 19);
        add(std::string("ConvUlongSecToTimeString(") + std::to_string(count) + ")", "%.0f",
            static_cast<double>(n));
        if (std::strcmp(text, c.text) != 0) {
            add_text("  round trip of " + std::string(c.text), std::string("WRONG: ") + text);
        }
    }
}

// The engine alone, no board: a register-only loop and one that stores to RAM each pass,
// with and without a block hook. It shows what the hook costs and what a RAM store costs.
double engine_mips(bool store, bool hook) {
    constexpr std::uint32_t kPasses = 10'000'000;
    uc_engine* uc = nullptr;
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
    std::vector<std::uint16_t> flash(0x800), ram(0x800);
    // At 0x000: ldr r2,=N; 1: adds r0,#1; subs r2,#1; bne 1b; b .
    const std::uint16_t alu[] = {0x4A02, 0x3001, 0x3A01,           0xD1FC,
                                 0xE7FE, 0,      kPasses & 0xFFFF, kPasses >> 16};
    // At 0x100: ldr r1,=RAM; ldr r2,=N; 1: adds r0,#1; str r0,[r1]; subs r2,#1; bne 1b; b .
    const std::uint16_t st[] = {0x4903, 0x4A04, 0x3001, 0x6008, 0x3A01,           0xD1FB,
                                0xE7FE, 0,      0,      0x2000, kPasses & 0xFFFF, kPasses >> 16};
    std::memcpy(flash.data(), alu, sizeof alu);
    std::memcpy(flash.data() + 0x80, st, sizeof st);
    uc_mem_map_ptr(uc, 0x08000000, flash.size() * 2, UC_PROT_READ | UC_PROT_EXEC, flash.data());
    uc_mem_map_ptr(uc, 0x20000000, ram.size() * 2, UC_PROT_ALL, ram.data());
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
    uc_close(uc);
    return (store ? 4.0 : 3.0) * kPasses / host / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string elf = argc > 1 ? argv[1] : FIRMWARE_ELF;
    try {
        add("engine alone, register loop, no hook (M instructions/s)", "%.1f",
            engine_mips(false, false));
        add("engine alone, register loop, empty block hook (M instructions/s)", "%.1f",
            engine_mips(false, true));
        add("engine alone, RAM store loop, no hook (M instructions/s)", "%.1f",
            engine_mips(true, false));
        add("engine alone, RAM store loop, empty block hook (M instructions/s)", "%.1f",
            engine_mips(true, true));
        firmware_figures(elf);
        calendar_figures(elf);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_emu: %s\n", e.what());
        return 1;
    }
    std::size_t w = 0;
    for (const Row& r : rows) w = std::max(w, r.what.size());
    std::printf("Emulated Cortex-M4 on the board, image %s\n\n", elf.c_str());
    std::printf("| %-*s | %s\n", static_cast<int>(w), "figure", "value");
    std::printf("|-%s-|------\n", std::string(w, '-').c_str());
    for (const Row& r : rows)
        std::printf("| %-*s | %s\n", static_cast<int>(w), r.what.c_str(), r.value.c_str());
    return 0;
}
