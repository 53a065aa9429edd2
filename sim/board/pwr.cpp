// Not modelled: low-power modes, the voltage detector, wake-up pins, under-drive.
#include "pwr.hpp"

#include "board.hpp"

namespace sim {

namespace {
constexpr std::uint32_t kCr = 0x0, kCsr = 0x4;
constexpr std::uint32_t kOden = 1u << 16, kOdswen = 1u << 17, kVosMask = 3u << 14;
constexpr std::uint32_t kVosrdy = 1u << 14, kOdrdy = 1u << 16, kOdswrdy = 1u << 17;
constexpr std::uint32_t kCrWritable = 0x003FEFFFu & ~0xCu;
constexpr std::uint32_t kCrReset = 0x0000C000;
}  // namespace

Pwr::Pwr(Board& board) : Model(board, "PWR") {
    system_reset();
}

void Pwr::system_reset() {
    board_.scheduler.cancel(od_event_);
    od_event_ = 0;
    cr_ = kCrReset;
    csr_ = kVosrdy;
}

int Pwr::scale() const {
    switch ((cr_ & kVosMask) >> 14) {
        case 3:
            return 1;
        case 2:
            return 2;
        default:
            return 3;
    }
}

bool Pwr::overdrive() const {
    return (csr_ & kOdswrdy) != 0;
}

std::uint32_t Pwr::read(std::uint32_t off) {
    if (off == kCr) return cr_;
    if (off == kCsr) return csr_;
    warn("read of a PWR register that is not modelled");
    return 0;
}

void Pwr::write(std::uint32_t off, std::uint32_t value) {
    if (off == kCsr) {
        csr_ = (csr_ & ~0x380u) | (value & 0x380u);
        return;
    }
    if (off != kCr) {
        warn("write to a PWR register that is not modelled");
        return;
    }
    const std::uint32_t old = cr_;
    std::uint32_t next = (value & kCrWritable);
    const bool pll_sysclk = ((board_.rcc.read(0x08) >> 2) & 3) >= 2;
    // The scale is chosen with the PLL off; it applies when the PLL is next turned on
    // (PWR_CR, VOS: "can be modified only when the PLL is OFF").
    const bool pll_on = (board_.rcc.read(0x00) & (1u << 24)) != 0;
    if ((next & kVosMask) != (old & kVosMask) && pll_on) {
        warn("VOS changed while the PLL is on (PLLON = 1): ignored");
        next = (next & ~kVosMask) | (old & kVosMask);
    }
    if ((next & kVosMask) == 0) {
        warn("VOS 00 is reserved");
    }
    if ((next & kOdswen) && !(next & kOden)) {
        warn("ODSWEN set without ODEN (ignored)");
        next &= ~kOdswen;
    }
    if ((next & kOden) && !(old & kOden) && pll_sysclk) {
        warn("over-drive enabled while the PLL is the system clock");
    }
    if ((next & kOdswen) && !(old & kOdswen) && !(csr_ & kOdrdy)) {
        warn("ODSWEN set before ODRDY");
    }
    cr_ = next;
    if (!(cr_ & kOden)) {
        cr_ &= ~kOdswen;
        csr_ &= ~(kOdrdy | kOdswrdy);
        board_.scheduler.cancel(od_event_);
    } else if (!(old & kOden)) {
        od_event_ = board_.scheduler.after(board_.config.overdrive_step, [this] {
            od_event_ = 0;
            if (cr_ & kOden) csr_ |= kOdrdy;
        });
    }
    if (!(cr_ & kOdswen)) {
        csr_ &= ~kOdswrdy;
    } else if (!(old & kOdswen) && (csr_ & kOdrdy)) {
        od_event_ = board_.scheduler.after(board_.config.overdrive_step, [this] {
            od_event_ = 0;
            if (cr_ & kOdswen) csr_ |= kOdswrdy;
            board_.rcc.check_rating();
        });
    }
    // Over-drive ends at once when ODEN or ODSWEN is cleared.
    board_.rcc.check_rating();
}

}  // namespace sim
