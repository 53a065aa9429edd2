#include "exti.hpp"

#include "board.hpp"

namespace sim {

namespace {
constexpr std::uint32_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10,
                        kPr = 0x14;
constexpr std::uint32_t kLineMask = (1u << Exti::kLines) - 1;

// The interrupt each line raises; -1 where the line has none here.
constexpr int kLineIrq[Exti::kLines] = {6,  7,  8,  9,  10, 23, 23, 23, 23, 23, 40, 40,
                                        40, 40, 40, 40, 1,  41, 42, -1, -1, 2,  3};
}  // namespace

Exti::Exti(Board& board) : Model(board, "EXTI") {}

void Exti::system_reset() {
    imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
    update_irqs();
}

std::uint32_t Exti::read(std::uint32_t off) {
    switch (off) {
        case kImr:
            return imr_;
        case kEmr:
            return emr_;
        case kRtsr:
            return rtsr_;
        case kFtsr:
            return ftsr_;
        case kSwier:
            return swier_;
        case kPr:
            return pr_;
        default:
            warn("read of an EXTI register that does not exist");
            return 0;
    }
}

void Exti::write(std::uint32_t off, std::uint32_t value) {
    value &= kLineMask;
    switch (off) {
        case kImr:
            imr_ = value;
            break;
        case kEmr:
            emr_ = value;
            break;
        case kRtsr:
            rtsr_ = value;
            break;
        case kFtsr:
            ftsr_ = value;
            break;
        case kSwier: {
            const std::uint32_t rising = value & ~swier_;
            swier_ |= value;
            pr_ |= rising & imr_;
            break;
        }
        case kPr:
            pr_ &= ~value;
            swier_ &= ~value;
            break;
        default:
            warn("write to an EXTI register that does not exist");
            return;
    }
    update_irqs();
}

void Exti::set_line(int line, bool level) {
    const std::uint32_t bit = 1u << line;
    const bool was = (levels_ & bit) != 0;
    if (was == level) return;
    levels_ = level ? (levels_ | bit) : (levels_ & ~bit);
    const std::uint32_t edge_sel = level ? rtsr_ : ftsr_;
    if (edge_sel & imr_ & bit) {
        pr_ |= bit;
        update_irqs();
    }
}

void Exti::update_irqs() {
    const std::uint32_t req = pr_ & imr_;
    const std::uint32_t changed = req ^ requests_;
    requests_ = req;
    for (int l = 0; l < kLines; ++l) {
        const int irq = kLineIrq[l];
        if (irq < 0 || !((changed >> l) & 1u)) continue;
        // Lines 5-9 and 10-15 share their interrupts.
        bool level = false;
        for (int m = 0; m < kLines; ++m) level = level || (kLineIrq[m] == irq && ((req >> m) & 1u));
        board_.nvic.set_line(irq, level);
    }
}

}  // namespace sim
