// How fast the emulated board runs on this host: in host seconds (load-dependent), and in
// host instructions under callgrind (not).
#include "emu_bench.hpp"

#include <unicorn/unicorn.h>
#include <valgrind/callgrind.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "store_path.hpp"

namespace emu_bench {

namespace {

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

}  // namespace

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
    put_runs("emulated_instructions_per_second", mips, "instructions/s",
             "emulated instructions per host second, idle firmware, no idle jumps",
             " of 50 board ms");
    put_runs("emulated_board_speed_idle_no_jumps", slow, "board s / host s",
             "emulated board speed, idle, no idle jumps");
    std::vector<double> idle;
    const Time idle_span = 60 * sec;
    for (int i = 0; i < host_runs; ++i) {
        idle.push_back(static_cast<double>(idle_span) / sec /
                       host_seconds([&] { cpu.run_for(idle_span); }));
    }
    put_runs("emulated_board_speed_idle", idle, "board s / host s",
             "emulated board speed, idle firmware", " of 60 board s");
}

// Host speed while the peer echoes 2048-byte messages back to back: the next message
// starts as soon as the previous echo is in.
void echo_speed_figures(const std::string& elf) {
    std::vector<double> speed;
    for (int i = 0; i < long_host_runs; ++i) {
        Board board;
        EmuCpu cpu(board, elf);
        ScriptedPeer peer(board);
        cpu.run_for(1 * sec);
        const Time t0 = board.now();
        const double host = host_seconds([&] { echo_flood(cpu, peer, 5); });
        speed.push_back(static_cast<double>(board.now() - t0) / sec / host);
    }
    put_runs("emulated_board_speed_echo", speed, "board s / host s",
             "emulated board speed, 2048-byte messages echoed back to back", " of 5 messages");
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
        put_runs(c.key, v, "instructions/s", c.label);
    }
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

}  // namespace emu_bench
