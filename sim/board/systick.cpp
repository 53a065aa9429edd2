#include "systick.hpp"

#include <algorithm>

#include "board.hpp"

namespace sim {

namespace {
constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
constexpr std::uint32_t kEnable = 1u << 0, kTickint = 1u << 1, kClksource = 1u << 2,
                        kCountflag = 1u << 16;
}  // namespace

SysTick::SysTick(Board& board) : Model(board, "SysTick") {}

void SysTick::system_reset() {
    board_.scheduler.cancel(event_);
    event_ = 0;
    ctrl_ = load_ = stopped_val_ = base_val_ = 0;
    countflag_ = false;
}

std::uint64_t SysTick::clock_hz() const {
    const std::uint64_t hclk = board_.rcc.hclk_hz();
    return (ctrl_ & kClksource) ? hclk : hclk / 8;
}

std::uint32_t SysTick::current() const {
    if (!enabled()) return stopped_val_;
    if (load_ == 0 && base_val_ == 0) return 0;
    const Time now = board_.now();
    const std::uint64_t k = time_to_cycles(now - base_time_, base_hz_);
    if (k <= base_val_) return static_cast<std::uint32_t>(base_val_ - k);
    if (load_ == 0) return 0;
    const std::uint64_t j = k - base_val_ - 1;
    return static_cast<std::uint32_t>(load_ - (j % (std::uint64_t{load_} + 1)));
}

void SysTick::rebase(std::uint32_t value) {
    base_val_ = value;
    base_time_ = board_.now();
    base_hz_ = clock_hz();
    schedule();
}

// The count reaches 0 after base_val_ clocks, then every LOAD + 1 clocks; from 0 the
// next clock reloads first.
void SysTick::schedule() {
    board_.scheduler.cancel(event_);
    event_ = 0;
    if (!enabled() || base_hz_ == 0) return;
    std::uint64_t k = 0;
    if (base_val_ > 0) {
        k = base_val_;
    } else if (load_ > 0) {
        k = std::uint64_t{load_} + 1;
    } else {
        return;
    }
    // A clock period is a whole number of picoseconds only approximately; the wrap time is
    // taken as the first picosecond at which `current()` reads 0. That span depends only on
    // the count and the clock, so a steady tick works it out once.
    if (k != span_clocks_ || base_hz_ != span_hz_) {
        Time d = cycles_to_time(k, base_hz_);
        while (time_to_cycles(d, base_hz_) < k) ++d;
        span_clocks_ = k;
        span_hz_ = base_hz_;
        span_ = d;
    }
    event_ = board_.scheduler.at(std::max(base_time_ + span_, board_.now()), [this] { on_wrap(); });
}

void SysTick::on_wrap() {
    event_ = 0;
    countflag_ = true;
    ++wraps_;
    if (ctrl_ & kTickint) board_.nvic.pend(Nvic::kSysTick);
    // Rebase at the wrap: the value is 0 now and reloads on the next clock.
    base_val_ = 0;
    base_time_ = board_.now();
    schedule();
}

void SysTick::clock_changed() {
    if (enabled()) rebase(current());
}

std::uint32_t SysTick::read(std::uint32_t off) {
    switch (off) {
        case kCtrl: {
            std::uint32_t v = ctrl_;
            if (countflag_) v |= kCountflag;
            countflag_ = false;
            return v;
        }
        case kLoad:
            return load_;
        case kVal:
            return current();
        case kCalib:
            return 0x40002328;  // no exact 10 ms reference; TENMS for HCLK/8 at 18 MHz
        default:
            warn("read of a reserved SysTick offset");
            return 0;
    }
}

void SysTick::write(std::uint32_t off, std::uint32_t value) {
    switch (off) {
        case kCtrl: {
            const bool was = enabled();
            const std::uint32_t before = was ? current() : stopped_val_;
            ctrl_ = value & (kEnable | kTickint | kClksource);
            if (!enabled()) {
                stopped_val_ = before;
                board_.scheduler.cancel(event_);
                event_ = 0;
            } else {
                rebase(before);
            }
            return;
        }
        case kLoad:
            if (value & ~0x00FFFFFFu) warn("SysTick LOAD wider than 24 bits (upper bits lost)");
            if (enabled()) {
                const std::uint32_t v = current();
                load_ = value & 0x00FFFFFFu;
                rebase(v);
            } else {
                load_ = value & 0x00FFFFFFu;
            }
            return;
        case kVal:
            countflag_ = false;
            if (enabled()) {
                rebase(0);
            } else {
                stopped_val_ = 0;
            }
            return;
        case kCalib:
            warn("write to the read-only SysTick CALIB");
            return;
        default:
            warn("write to a reserved SysTick offset");
            return;
    }
}

}  // namespace sim
