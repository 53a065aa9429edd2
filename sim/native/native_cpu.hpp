// Runs firmware compiled for the host on the virtual board.
//
// Every hw:: access, intrinsic and tick read is a preemption point: the board's time
// moves on by a few core clocks, due events fire, and a pending interrupt that beats the
// running code's priority is taken by calling its handler right there. When the firmware
// only polls (a run of points with no register write and no interrupt), time jumps to
// the board's next event, so idle stretches cost almost nothing.
//
// Two ways to use it:
//  - direct: the calling thread is the CPU. Unit tests call firmware functions; run_for()
//    with no firmware started lets time pass with the core idle, taking interrupts.
//  - started: start(entry) runs `entry` (the firmware's main) on a stack of its own on the
//    caller's thread, in lockstep with the caller: run_for() switches to it with board time
//    to spend, and it switches back once that is used.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "board.hpp"
#include "cpu_common.hpp"
#include "fiber.hpp"

namespace sim {

using Handler = void (*)();

// A trap in direct mode is thrown as a sim::Trapped, so a unit test can see it.

class NativeCpu : public RunsUntilTrue<NativeCpu> {
  public:
    // `vectors`: 113 entries by exception number (0 and 1 unused on the host).
    NativeCpu(Board& board, const Handler* vectors);
    // Uses the firmware's own table (sim/native/vectors_host.cpp).
    explicit NativeCpu(Board& board);
    ~NativeCpu();
    NativeCpu(const NativeCpu&) = delete;
    NativeCpu& operator=(const NativeCpu&) = delete;

    static NativeCpu* current() { return current_; }
    Board& board() { return board_; }

    void start(void (*entry)());
    // Unwinds the firmware's stack from where it waits and drops it, with the core's own
    // state (a trap, the interrupts it was in) gone too: start() may run the firmware again.
    void stop();
    bool started() const { return fiber_ != nullptr; }
    // Gives the CPU board time up to now + d (or t), and returns once it is spent.
    void run_for(Time d) { run_until(board_.now() + d); }
    void run_until(Time t);
    bool halted() const { return trap_.has_value(); }
    const std::optional<Trapped>& trap() const { return trap_; }
    bool finished() const { return finished_; }

    // Cost of one preemption point, in core clocks.
    static constexpr std::uint64_t kPointClocks = 8;
    // Points in a row with no write and no interrupt before time jumps ahead.
    static constexpr unsigned kIdlePoints = 12;
    // How far an idle jump goes when no event is queued.
    static constexpr Time kIdleStep = 1 * ms;

    // The hw:: layer's entry points.
    std::uint32_t bus_read(std::uint32_t addr);
    void bus_write(std::uint32_t addr, std::uint32_t value);
    void poll() { point(false); }
    [[noreturn]] void trap(const char* handler);
    void set_primask(bool on);
    bool primask() const { return board_.nvic.primask(); }

    std::uint64_t points() const { return points_; }

  private:
    struct Shutdown {};
    // Every step the firmware takes comes through here. The common case (the clock as
    // before, nothing due, no interrupt to take, the slice not used up, no idle jump) only
    // moves time on, inline; everything else takes the full path.
    void point(bool wrote) {
        ++points_;
        const Time target = board_.now() + point_cost_;
        if (!halted() && board_.rcc.hclk_hz() == point_hclk_ &&
            (wrote || idle_points_ + 1 < kIdlePoints) && board_.nvic.nothing_to_take() &&
            !(on_fw_thread() && target >= deadline_) && board_.scheduler.pass_to(target)) {
            idle_points_ = wrote ? 0 : idle_points_ + 1;
            return;
        }
        full_point(wrote);
    }
    void full_point(bool wrote);
    void reprice();
    Time idle_target(Time target) const;
    void take_interrupts() {
        if (board_.nvic.next_to_take() != 0) take_pending();
    }
    void take_pending();
    void idle_until(Time t);
    void yield_to_driver();
    bool on_fw_thread() const { return on_fiber_; }
    static void fiber_main(void* self);

    Board& board_;
    const Handler* vectors_;
    static inline NativeCpu* current_ = nullptr;

    unsigned idle_points_ = 0;
    // The cost of a point at the HCLK it was worked out for.
    std::uint64_t point_hclk_ = 0;
    Time point_cost_ = 0;
    std::uint64_t points_ = 0;
    int depth_ = 0;
    std::optional<Trapped> trap_;
    bool finished_ = false;

    // Lockstep hand-over between the driver and the firmware's stack.
    std::unique_ptr<Fiber> fiber_;
    void (*entry_)() = nullptr;
    bool on_fiber_ = false;
    Time deadline_ = 0;
    bool stop_ = false;
    std::exception_ptr fw_error_;
};

}  // namespace sim
