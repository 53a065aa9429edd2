// The deepest stack the image can be driven to, painted (sim::StackGauge) and measured.
#include "emu_bench.hpp"

#include <stdexcept>

namespace emu_bench {

namespace {

constexpr std::uint32_t kSysTickVal = 0x08;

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

}  // namespace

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

}  // namespace emu_bench
