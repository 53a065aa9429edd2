#include "nvic.hpp"

#include <algorithm>

#include "board.hpp"

namespace sim {

namespace {
// Offsets from 0xE000E100 (ISER at 0).
constexpr std::uint32_t kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIabr = 0x200, kIpr = 0x300;
constexpr std::uint32_t kIprEnd = kIpr + 0xF0;
constexpr int kWords = (Nvic::kIrqs + 31) / 32;

bool system_exception_exists(int e) {
    return e == 2 || e == 3 || (e >= 4 && e <= 6) || e == 11 || e == 12 || e == 14 || e == 15;
}
}  // namespace

Nvic::Nvic(Board& board) : Model(board, "NVIC") {}

void Nvic::system_reset() {
    enabled_.fill(false);
    pending_ = ExceptionBits{};
    active_.fill(false);
    prio_.fill(0);
    stack_.clear();
    prigroup_ = 0;
    primask_ = false;
    for (int i = 0; i < kIrqs; ++i) {
        if (lines_[i]) pending_.set(16 + i, true);
    }
    stale_ = true;
}

std::uint32_t Nvic::read(std::uint32_t off) {
    auto bits = [&](auto pred) {
        const int word = static_cast<int>((off & 0x7F) / 4);
        std::uint32_t v = 0;
        for (int b = 0; b < 32; ++b) {
            const int irq = word * 32 + b;
            if (irq < kIrqs && pred(irq)) v |= 1u << b;
        }
        return v;
    };
    if (off < kIspr) return bits([&](int i) { return enabled_[i]; });       // ISER and ICER
    if (off < kIabr) return bits([&](int i) { return pending_[16 + i]; });  // ISPR and ICPR
    if (off < kIabr + 0x80) return bits([&](int i) { return active_[16 + i]; });
    if (off >= kIpr && off < kIprEnd) {
        std::uint32_t v = 0;
        for (int b = 0; b < 4; ++b) {
            const int irq = static_cast<int>(off - kIpr) + b;
            if (irq < kIrqs) v |= std::uint32_t{prio_[16 + irq]} << (8 * b);
        }
        return v;
    }
    warn("read of reserved NVIC offset");
    return 0;
}

void Nvic::write(std::uint32_t off, std::uint32_t value) {
    stale_ = true;
    const int word = static_cast<int>((off & 0x7F) / 4);
    auto each = [&](auto fn) {
        if (word >= kWords) {
            warn("write to an NVIC word beyond the chip's 97 interrupts");
            return;
        }
        for (int b = 0; b < 32; ++b) {
            const int irq = word * 32 + b;
            if ((value >> b) & 1u) {
                if (irq >= kIrqs) {
                    warn("NVIC bit for a non-existent interrupt");
                    continue;
                }
                fn(irq);
            }
        }
    };
    if (off < kIcer) {
        each([&](int i) {
            enabled_[i] = true;
            if (lines_[i] && !active_[16 + i]) pending_.set(16 + i, true);
        });
    } else if (off < kIspr) {
        each([&](int i) { enabled_[i] = false; });
    } else if (off < kIcpr) {
        each([&](int i) { pending_.set(16 + i, true); });
    } else if (off < kIabr) {
        each([&](int i) {
            pending_.set(16 + i, false);
            // A level still held pends again at once.
            if (lines_[i] && !active_[16 + i]) pending_.set(16 + i, true);
        });
    } else if (off < kIabr + 0x80) {
        warn("write to the read-only IABR");
    } else if (off >= kIpr && off < kIprEnd) {
        for (int b = 0; b < 4; ++b) {
            const int irq = static_cast<int>(off - kIpr) + b;
            const auto byte = static_cast<std::uint8_t>(value >> (8 * b));
            if (irq < kIrqs) {
                set_priority_byte(16 + irq, byte);
            } else if (byte != 0) {
                warn("priority for a non-existent interrupt");
            }
        }
    } else {
        warn("write to reserved NVIC offset");
    }
}

void Nvic::set_line(int irq, bool level) {
    lines_[irq] = level;
    if (level && !active_[16 + irq] && !pending_[16 + irq]) {
        pending_.set(16 + irq, true);
        stale_ = true;
    }
}

void Nvic::pend(int e) {
    if (!pending_[e]) stale_ = true;
    pending_.set(e, true);
}
void Nvic::unpend(int e) {
    if (pending_[e]) stale_ = true;
    pending_.set(e, false);
}

void Nvic::set_priority_byte(int e, std::uint8_t value) {
    if ((value & 0x0F) != 0) {
        // Harmless on the chip (the low bits do not exist), but it shows a priority
        // that was not shifted into the top bits.
        warn("priority byte with bits 3:0 set; the chip keeps only bits 7:4");
    }
    // cppcheck-suppress negativeContainerIndex ; e is 4..15 (SCB) or 16 + irq (IPR), never below
    prio_[e] = value & 0xF0;
    stale_ = true;
}

int Nvic::priority(int e) const {
    if (e == 2) return -2;
    if (e == 3) return -1;
    return prio_[e];
}

int Nvic::group_priority(int e) const {
    const int p = priority(e);
    if (p < 0) return p;
    const unsigned mask = ~((2u << prigroup_) - 1u) & 0xFFu;
    return static_cast<int>(static_cast<unsigned>(p) & mask);
}

int Nvic::execution_priority() const {
    int p = 256;
    for (int e : stack_) p = std::min(p, group_priority(e));
    if (primask_) p = std::min(p, 0);
    return p;
}

int Nvic::search_next() const {
    if (pending_.none()) return 0;
    const int cur = execution_priority();
    int best = 0;
    int best_prio = 0;
    for (int e = pending_.next(2); e < kExceptions; e = pending_.next(e + 1)) {
        if (active_[e]) continue;
        if (e >= 16 && !enabled_[e - 16]) continue;
        if (e < 16 && !system_exception_exists(e)) continue;
        const int gp = group_priority(e);
        // PRIMASK leaves only NMI and HardFault; otherwise strictly more urgent wins.
        if (gp >= cur) continue;
        if (best == 0 || gp < best_prio || (gp == best_prio && priority(e) < priority(best))) {
            best = e;
            best_prio = gp;
        }
    }
    return best;
}

void Nvic::enter(int e) {
    stale_ = true;
    pending_.set(e, false);
    active_[e] = true;
    ++taken_[e];
    stack_.push_back(e);
}

void Nvic::exit(int e) {
    stale_ = true;
    active_[e] = false;
    if (!stack_.empty() && stack_.back() == e) {
        stack_.pop_back();
    } else {
        std::erase(stack_, e);
    }
    if (e >= 16 && lines_[e - 16]) pending_.set(e, true);
}

}  // namespace sim
