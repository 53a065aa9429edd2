// The Cortex-M exception model the engine lacks: priorities and masks, entry with the
// hardware frame, return, tail-chaining, faults (all escalating to HardFault), and the
// engine's own exceptions (SVC, BKPT, exception exit).
#include "emu_core.hpp"

#include <string>

namespace sim {

using namespace emu_core;

void EmuCpu::refresh_mode() {
    // The M4 model caches "handler mode"; writing NZCV back makes the engine recompute it.
    set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
}

void EmuCpu::sync_mask() {
    mask_sync_ = false;
    const bool pm = (reg(UC_ARM_REG_PRIMASK) & 1u) != 0;
    const std::uint32_t bp = reg(UC_ARM_REG_BASEPRI) & 0xF0u;
    if (pm != primask_ || bp != basepri_) {
        primask_ = pm;
        basepri_ = bp;
        board_.nvic.set_primask(pm);
        dirty_ = true;
        forget_idle();
    }
}

int EmuCpu::takeable() const {
    const int e = board_.nvic.next_to_take();
    if (e == 0 || basepri_ == 0) return e;
    // BASEPRI masks priorities at or below its level, in group-priority terms.
    const unsigned mask = ~((2u << board_.nvic.prigroup()) - 1u) & 0xFFu;
    const int p = board_.nvic.priority(e);
    if (p >= 0 && (static_cast<unsigned>(p) & mask) >= (basepri_ & mask)) return 0;
    return e;
}

bool EmuCpu::try_take_interrupt(std::uint32_t return_addr) {
    dirty_ = false;
    const int e = takeable();
    if (e == 0) return false;
    if ((reg(UC_ARM_REG_XPSR) & kXpsrIt) != 0) {
        dirty_ = true;  // not inside an IT block: wait for its end
        return false;
    }
    enter_exception(e, return_addr);
    return true;
}

std::uint32_t EmuCpu::vector(int exception) {
    return read_word(board_.scb.vtor() + 4u * static_cast<std::uint32_t>(exception));
}

void EmuCpu::enter_exception(int e, std::uint32_t return_addr) {
    const std::uint32_t handler = vector(e);
    if ((handler & 1u) == 0) {
        halt("emulator: vector " + std::to_string(e) + " is " + hex(handler) +
             ", not a Thumb address");
        return;
    }
    const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
    // Reads of the *_NZCVQG views leave the value untouched; XPSR reads give every field.
    const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const bool fp = (control & kControlFpca) != 0;
    const bool from_handler = (xpsr & kXpsrIpsr) != 0;
    std::uint32_t sp = reg(UC_ARM_REG_SP);
    std::uint32_t stacked_xpsr = xpsr | kXpsrT;
    if (sp & 4u) {
        sp -= 4;
        stacked_xpsr |= kXpsrAlign;
    }
    sp -= fp ? kFpFrame : kBasicFrame;
    const std::uint32_t frame[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1),  reg(UC_ARM_REG_R2),
                                    reg(UC_ARM_REG_R3), reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR),
                                    return_addr & ~1u,  stacked_xpsr};
    write_memory(sp, frame, sizeof frame);
    if (fp) {
        std::uint32_t s[18] = {};
        for (int i = 0; i < 16; ++i) s[i] = reg(UC_ARM_REG_S0 + i);
        s[16] = reg(UC_ARM_REG_FPSCR);
        write_memory(sp + kBasicFrame, s, sizeof s);
    }
    set_reg(UC_ARM_REG_SP, sp);
    // Handler mode from here: IPSR set, IT cleared. On PSP this also switches R13 to MSP.
    set_reg(UC_ARM_REG_XPSR_NZCVQG, (xpsr & kXpsrFlagsGe) | kXpsrT | static_cast<std::uint32_t>(e));
    refresh_mode();
    set_reg(UC_ARM_REG_CONTROL, control & ~(kControlFpca | kControlSpsel));
    refresh_mode();
    std::uint32_t exc_return;
    if (from_handler) {
        exc_return = 0xFFFFFFF1;
    } else if (control & kControlSpsel) {
        exc_return = 0xFFFFFFFD;
    } else {
        exc_return = 0xFFFFFFF9;
    }
    if (fp) exc_return &= ~kExcReturnNoFp;
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_PC, handler | 1u);
    board_.nvic.enter(e);
    ++exceptions_;
    forget_idle();
    if (entry_observer_) entry_observer_(e, return_addr & ~1u);
}

void EmuCpu::exception_return(std::uint32_t exc_return) {
    const std::uint32_t ipsr = reg(UC_ARM_REG_IPSR) & kXpsrIpsr;
    const std::uint32_t kind = exc_return & 0xF;
    if (ipsr == 0 || (kind != 0x1 && kind != 0x9 && kind != 0xD)) {
        fault("branch to " + hex(exc_return) + (ipsr == 0 ? " in thread mode" : ""));
        return;
    }
    board_.nvic.exit(static_cast<int>(ipsr));
    forget_idle();
    dirty_ = true;

    // Tail-chain: the frame stays, the next handler starts at once with the same
    // EXC_RETURN in LR. The returning handler may have left anything in LR (a handler that
    // pops its EXC_RETURN straight into PC keeps a stale return address there), so LR is
    // set, not kept.
    if (const int next = takeable(); next != 0) {
        const std::uint32_t handler = vector(next);
        if ((handler & 1u) == 0) {
            halt("emulator: vector " + std::to_string(next) + " is " + hex(handler) +
                 ", not a Thumb address");
            return;
        }
        set_reg(UC_ARM_REG_XPSR_NZCVQG,
                (reg(UC_ARM_REG_XPSR) & ~kXpsrIpsr) | static_cast<std::uint32_t>(next));
        refresh_mode();
        board_.nvic.enter(next);
        ++exceptions_;
        set_reg(UC_ARM_REG_LR, exc_return);
        set_reg(UC_ARM_REG_PC, handler | 1u);
        return;
    }

    const bool to_psp = (exc_return & kExcReturnThreadPsp) != 0;
    const bool fp = (exc_return & kExcReturnNoFp) == 0;
    const std::uint32_t frame_sp = to_psp ? reg(UC_ARM_REG_PSP) : reg(UC_ARM_REG_SP);
    std::uint32_t f[8];
    read_memory(frame_sp, f, sizeof f);
    if (fp) {
        std::uint32_t s[17];
        read_memory(frame_sp + kBasicFrame, s, sizeof s);
        for (int i = 0; i < 16; ++i) set_reg(UC_ARM_REG_S0 + i, s[i]);
        set_reg(UC_ARM_REG_FPSCR, s[16]);
    }
    const std::uint32_t sp =
        frame_sp + (fp ? kFpFrame : kBasicFrame) + ((f[7] & kXpsrAlign) ? 4u : 0u);
    set_reg(UC_ARM_REG_R0, f[0]);
    set_reg(UC_ARM_REG_R1, f[1]);
    set_reg(UC_ARM_REG_R2, f[2]);
    set_reg(UC_ARM_REG_R3, f[3]);
    set_reg(UC_ARM_REG_R12, f[4]);
    set_reg(UC_ARM_REG_LR, f[5]);
    std::uint32_t control = reg(UC_ARM_REG_CONTROL);
    control = fp ? (control | kControlFpca) : (control & ~kControlFpca);
    set_reg(UC_ARM_REG_CONTROL, control);
    refresh_mode();
    set_reg(UC_ARM_REG_XPSR_NZCVQG, (f[7] & ~kXpsrAlign) | kXpsrT);
    refresh_mode();
    control = to_psp ? (control | kControlSpsel) : (control & ~kControlSpsel);
    set_reg(UC_ARM_REG_CONTROL, control);
    refresh_mode();
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_PC, f[6] | 1u);
}

// Every fault escalates to HardFault: the firmware enables no configurable fault handler.
void EmuCpu::fault(const std::string& why) {
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    if ((reg(UC_ARM_REG_IPSR) & kXpsrIpsr) == static_cast<std::uint32_t>(kHardFault)) {
        halt("emulator: lockup, fault inside HardFault at " + hex(pc) + ": " + why);
        return;
    }
    board_.notice("emulator: fault at " + hex(pc) + ": " + why);
    enter_exception(kHardFault, pc);
}

void EmuCpu::on_interrupt(std::uint32_t intno) {
    switch (intno) {
        case kExcpExceptionExit:
            exception_return(reg(UC_ARM_REG_PC) | 1u);
            return;
        case kExcpSwi: {
            // SVC must be taken at once; if it cannot be, it escalates.
            const std::uint32_t pc = reg(UC_ARM_REG_PC);
            board_.nvic.pend(kSvCall);
            const bool can = takeable() == kSvCall;
            board_.nvic.unpend(kSvCall);
            enter_exception(can ? kSvCall : kHardFault, pc);
            return;
        }
        case kExcpBkpt: {
            // The engine leaves the PC at the BKPT itself.
            const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
            if (!debugger_ || in_call_) {
                fault("BKPT with no debugger attached");
                return;
            }
            // Halted at the instruction, which has not run; resuming runs it again, as on
            // the chip.
            cut_block_at(pc);
            sync_time();
            debug_stop_at(pc, DebugStop{DebugStop::kBkpt, pc, WatchKind::kWrite});
            request_stop();
            return;
        }
        default:
            fault("engine exception " + std::to_string(intno));
            return;
    }
}

}  // namespace sim
