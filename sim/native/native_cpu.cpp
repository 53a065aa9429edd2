#include "native_cpu.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

extern const Handler* const host_vector_table;

NativeCpu::NativeCpu(Board& board, const Handler* vectors) : board_(board), vectors_(vectors) {
    if (current_ != nullptr) throw std::logic_error("only one NativeCpu at a time");
    current_ = this;
}

NativeCpu::NativeCpu(Board& board) : NativeCpu(board, host_vector_table) {}

NativeCpu::~NativeCpu() {
    stop();
    current_ = nullptr;
}

void NativeCpu::stop() {
    // The firmware's stack unwinds from where it waits (its destructors run), then goes.
    if (fiber_ && !fiber_->finished()) {
        stop_ = true;
        on_fiber_ = true;
        fiber_->resume();
        on_fiber_ = false;
    }
    fiber_.reset();
    stop_ = false;
    trap_.reset();
    finished_ = false;
    fw_error_ = nullptr;
    depth_ = 0;
    idle_points_ = 0;
}

void NativeCpu::fiber_main(void* self) {
    auto* cpu = static_cast<NativeCpu*>(self);
    try {
        if (!cpu->stop_) cpu->entry_();
        cpu->finished_ = true;
    } catch (const Shutdown&) {
    } catch (...) {
        cpu->fw_error_ = std::current_exception();
    }
}

void NativeCpu::start(void (*entry)()) {
    if (fiber_) throw std::logic_error("firmware already started");
    entry_ = entry;
    fiber_ = std::make_unique<Fiber>(&NativeCpu::fiber_main, this);
}

void NativeCpu::run_until(Time t) {
    if (!fiber_ || halted() || finished_ || fw_error_) {
        idle_until(t);
        if (fw_error_) std::rethrow_exception(fw_error_);
        return;
    }
    deadline_ = t;
    on_fiber_ = true;
    fiber_->resume();
    on_fiber_ = false;
    if (fw_error_) std::rethrow_exception(fw_error_);
    // A trap or the end of the firmware leaves the rest of the slice to the board.
    if (board_.now() < t) idle_until(t);
}

void NativeCpu::yield_to_driver() {
    fiber_->suspend();
    if (stop_) throw Shutdown{};
}

// The core is idle (or halted): time passes event by event, and after each one the
// interrupts it raised are taken, unless the core is stopped in a trap.
void NativeCpu::idle_until(Time t) {
    while (board_.scheduler.fire_next(t)) {
        if (!halted()) take_interrupts();
    }
    if (!halted()) take_interrupts();
    board_.scheduler.advance_to(t);
}

void NativeCpu::take_pending() {
    while (const int e = board_.nvic.next_to_take()) {
        const Handler h = vectors_[e];
        board_.nvic.enter(e);
        idle_points_ = 0;
        ++depth_;
        struct Leave {
            NativeCpu& cpu;
            int e;
            ~Leave() {
                --cpu.depth_;
                cpu.board_.nvic.exit(e);
            }
        } leave{*this, e};
        if (h == nullptr) {
            trap("Default_Handler");
        }
        h();
    }
}

void NativeCpu::full_point(bool wrote) {
    if (halted()) return;
    if (board_.rcc.hclk_hz() != point_hclk_) reprice();
    Time target = board_.now() + point_cost_;
    if (wrote) {
        idle_points_ = 0;
    } else if (++idle_points_ >= kIdlePoints) {
        target = idle_target(target);
        idle_points_ = 0;
    }
    board_.scheduler.advance_to(target);
    take_interrupts();
    if (on_fw_thread() && board_.now() >= deadline_) yield_to_driver();
}

void NativeCpu::reprice() {
    point_hclk_ = board_.rcc.hclk_hz();
    point_cost_ = cycles_to_time(kPointClocks, std::max<std::uint64_t>(point_hclk_, 1));
}

// Nothing the firmware can see changes before the next event. With none queued, move on by
// a bounded step, so a long but finite polling loop is not stretched without limit.
Time NativeCpu::idle_target(Time target) const {
    const auto next = board_.scheduler.next_time();
    target = std::max(target, next ? *next : board_.now() + kIdleStep);
    if (on_fw_thread()) target = std::min(target, std::max(deadline_, board_.now()));
    return target;
}

std::uint32_t NativeCpu::bus_read(std::uint32_t addr) {
    const std::uint32_t v = board_.bus.read(addr);
    point(false);
    return v;
}

void NativeCpu::bus_write(std::uint32_t addr, std::uint32_t value) {
    board_.bus.write(addr, value);
    point(true);
}

void NativeCpu::set_primask(bool on) {
    board_.nvic.set_primask(on);
    point(true);
}

void NativeCpu::trap(const char* handler) {
    if (!halted()) {
        trap_ = Trapped{handler, board_.now()};
        board_.notice(std::string("trap: ") + handler +
                      (board_.nvic.primask() ? " (interrupts masked)" : ""));
    }
    if (!on_fw_thread()) throw *trap_;
    for (;;) yield_to_driver();
}

}  // namespace sim
