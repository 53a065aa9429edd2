#include "scb.hpp"

#include "board.hpp"
#include "nvic.hpp"

namespace sim {

namespace {
constexpr std::uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10,
                        kCcr = 0x14, kShpr1 = 0x18, kShpr2 = 0x1C, kShpr3 = 0x20, kShcsr = 0x24,
                        kCfsr = 0x28, kHfsr = 0x2C, kMmfar = 0x34, kBfar = 0x38, kCpacr = 0x88;
constexpr std::uint32_t kCfsrImplemented = 0x030FBFBBu;  // MMFSR, BFSR and UFSR bits
constexpr std::uint32_t kHfsrImplemented = 0xC0000002u;
constexpr std::uint32_t kCcrReset = 0x200;  // STKALIGN
constexpr std::uint32_t kIcsrPendstset = 1u << 26, kIcsrPendstclr = 1u << 25,
                        kIcsrPendsvset = 1u << 28, kIcsrPendsvclr = 1u << 27;
// System handlers whose priority sits in SHPR1..3, byte by byte from exception 4.
int shpr_exception(std::uint32_t off, int byte) {
    return 4 + static_cast<int>(off - kShpr1) + byte;
}
}  // namespace

Scb::Scb(Board& board, Nvic& nvic) : Model(board, "SCB"), nvic_(nvic) {
    system_reset();
}

void Scb::system_reset() {
    vtor_ = cpacr_ = scr_ = shcsr_ = 0;
    cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
    ccr_ = kCcrReset;
}

void Scb::record_fault(std::uint32_t cfsr, std::uint32_t hfsr) {
    cfsr_ |= cfsr & kCfsrImplemented;
    hfsr_ |= hfsr & kHfsrImplemented;
}

void Scb::record_bus_fault_address(std::uint32_t addr) {
    bfar_ = addr;
    cfsr_ |= kCfsrBfarvalid;
}

void Scb::record_mem_fault_address(std::uint32_t addr) {
    mmfar_ = addr;
    cfsr_ |= kCfsrMmarvalid;
}

std::uint32_t Scb::read(std::uint32_t off) {
    switch (off) {
        case kCpuid:
            return 0x410FC241;
        case kIcsr: {
            std::uint32_t v = static_cast<std::uint32_t>(nvic_.current()) & 0x1FF;
            if (nvic_.pending(Nvic::kSysTick)) v |= kIcsrPendstset;
            if (nvic_.pending(Nvic::kPendSV)) v |= kIcsrPendsvset;
            const int next = nvic_.next_to_take();
            v |= (static_cast<std::uint32_t>(next) & 0x1FF) << 12;
            return v;
        }
        case kVtor:
            return vtor_;
        case kAircr:
            return 0xFA050000u | (nvic_.prigroup() << 8);
        case kScr:
            return scr_;
        case kCcr:
            return ccr_;
        case kShpr1:
        case kShpr2:
        case kShpr3: {
            std::uint32_t v = 0;
            for (int b = 0; b < 4; ++b) {
                const int e = shpr_exception(off, b);
                if (e >= 4 && e <= 15 && e != 3) {
                    v |= static_cast<std::uint32_t>(nvic_.priority(e) & 0xFF) << (8 * b);
                }
            }
            return v;
        }
        case kShcsr:
            return shcsr_;
        case kCfsr:
            return cfsr_;
        case kHfsr:
            return hfsr_;
        case kMmfar:
            return mmfar_;
        case kBfar:
            return bfar_;
        case kCpacr:
            return cpacr_;
        default:
            warn("read of an SCB register that is not modelled");
            return 0;
    }
}

void Scb::write(std::uint32_t off, std::uint32_t value) {
    switch (off) {
        case kIcsr:
            if (value & kIcsrPendstset) nvic_.pend(Nvic::kSysTick);
            if (value & kIcsrPendstclr) nvic_.unpend(Nvic::kSysTick);
            if (value & kIcsrPendsvset) nvic_.pend(Nvic::kPendSV);
            if (value & kIcsrPendsvclr) nvic_.unpend(Nvic::kPendSV);
            return;
        case kVtor:
            vtor_ = value & 0x3FFFFE00u;
            return;
        case kAircr:
            if ((value >> 16) != 0x05FA) {
                warn("AIRCR written without the 0x05FA key (ignored)");
                return;
            }
            nvic_.set_prigroup((value >> 8) & 7);
            if (value & 0x4) warn("system reset requested: not modelled");
            return;
        case kScr:
            scr_ = value & 0x16;
            return;
        case kCcr:
            ccr_ = value & 0x31B;
            return;
        case kShpr1:
        case kShpr2:
        case kShpr3:
            for (int b = 0; b < 4; ++b) {
                const int e = shpr_exception(off, b);
                const auto byte = static_cast<std::uint8_t>(value >> (8 * b));
                const bool exists = e == 4 || e == 5 || e == 6 || e == 11 || e == 14 || e == 15;
                if (exists) {
                    nvic_.set_priority_byte(e, byte);
                } else if (byte != 0) {
                    warn("priority written for a reserved system handler slot");
                }
            }
            return;
        case kShcsr:
            shcsr_ = value & 0x00070000u;
            return;
        case kCpacr:
            cpacr_ = value & 0x00F00000u;
            return;
        case kCfsr:  // write 1 to clear
            cfsr_ &= ~value;
            return;
        case kHfsr:
            hfsr_ &= ~value;
            return;
        case kMmfar:
            mmfar_ = value;
            return;
        case kBfar:
            bfar_ = value;
            return;
        case kCpuid:
            warn("write to the read-only CPUID");
            return;
        default:
            warn("write to an SCB register that is not modelled");
            return;
    }
}

}  // namespace sim
