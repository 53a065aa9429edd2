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
    gate_.mask_sync = false;
    const bool pm = (reg(UC_ARM_REG_PRIMASK) & 1u) != 0;
    const std::uint32_t bp = reg(UC_ARM_REG_BASEPRI) & 0xF0u;
    if (pm != primask_ || bp != basepri_) {
        primask_ = pm;
        basepri_ = bp;
        board_.nvic.set_primask(pm);
        gate_.dirty = true;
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
    gate_.dirty = false;
    const int e = takeable();
    if (e == 0) return false;
    if ((reg(UC_ARM_REG_XPSR) & kXpsrIt) != 0) {
        gate_.dirty = true;  // not inside an IT block: wait for its end
        return false;
    }
    enter_exception(e, return_addr);
    return true;
}

std::uint32_t EmuCpu::vector(int exception) {
    return read_word(board_.scb.vtor() + 4u * static_cast<std::uint32_t>(exception));
}

bool EmuCpu::core_read(std::uint32_t addr, void* out, std::size_t n) {
    const auto within = [&](std::uint32_t base, std::uint32_t size) {
        return addr >= base && addr - base < size && n <= size - (addr - base);
    };
    if (within(kRamBase, kRamSize) || within(kFlashBase, kFlashSize) || within(0, kFlashSize)) {
        read_memory(addr, out, n);
        return true;
    }
    return false;
}

bool EmuCpu::core_write(std::uint32_t addr, const void* in, std::size_t n) {
    if (addr < kRamBase || addr - kRamBase >= kRamSize || n > kRamSize - (addr - kRamBase)) {
        return false;
    }
    write_memory(addr, in, n);
    return true;
}

std::optional<std::uint32_t> EmuCpu::handler_of(int exception, std::string& why) {
    const std::uint32_t at = board_.scb.vtor() + 4u * static_cast<std::uint32_t>(exception);
    std::uint32_t handler = 0;
    if (!core_read(at, &handler, 4)) {
        why = "vector " + std::to_string(exception) + " at " + hex(at) + " unreadable";
        return std::nullopt;
    }
    if ((handler & 1u) == 0) {
        why =
            "vector " + std::to_string(exception) + " is " + hex(handler) + ", not a Thumb address";
        return std::nullopt;
    }
    return handler;
}

void EmuCpu::enter_exception(int e, std::uint32_t return_addr) {
    std::string why;
    auto handler = handler_of(e, why);
    if (!handler) {
        // A vector read that faults is a HardFault (VECTTBL); so, on its first
        // instruction, is a handler entered without the Thumb bit (INVSTATE).
        if (e == kHardFault) {
            lockup(return_addr & ~1u, why);
            return;
        }
        const bool unreadable = why.ends_with("unreadable");
        board_.scb.record_fault(unreadable ? 0 : Scb::kCfsrInvstate,
                                unreadable ? Scb::kHfsrVecttbl : Scb::kHfsrForced);
        board_.notice("emulator: " + why + ": HardFault");
        e = kHardFault;
        handler = handler_of(e, why);
        if (!handler) {
            lockup(return_addr & ~1u, why);
            return;
        }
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
    bool stacked = core_write(sp, frame, sizeof frame);
    if (fp && stacked) {
        std::uint32_t s[18] = {};
        for (int i = 0; i < 16; ++i) s[i] = reg(UC_ARM_REG_S0 + i);
        s[16] = reg(UC_ARM_REG_FPSCR);
        stacked = core_write(sp + kBasicFrame, s, sizeof s);
    }
    if (!stacked) {
        // A bus error on stacking (STKERR): the handler is entered all the same with the
        // frame lost, and the derived fault makes it HardFault's, which itself does not
        // escalate further.
        board_.scb.record_fault(Scb::kCfsrStkerr, e == kHardFault ? 0 : Scb::kHfsrForced);
        board_.notice("emulator: stacking exception " + std::to_string(e) + "'s frame at " +
                      hex(sp) + ": bus fault, the frame is lost; HardFault");
        if (e != kHardFault) {
            e = kHardFault;
            handler = handler_of(e, why);
            if (!handler) {
                lockup(return_addr & ~1u, why);
                return;
            }
            if (debugger_ && !gate_.in_call) gate_.fault_stop = true;
        }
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
    set_reg(UC_ARM_REG_PC, *handler | 1u);
    board_.nvic.enter(e);
    track_exception();
    ++exceptions_;
    forget_idle();
    if (entry_observer_) entry_observer_(e, return_addr & ~1u);
}

void EmuCpu::exception_return(std::uint32_t exc_return) {
    const std::uint32_t ipsr = reg(UC_ARM_REG_IPSR) & kXpsrIpsr;
    const std::uint32_t kind = exc_return & 0xF;
    if (ipsr == 0 || (kind != 0x1 && kind != 0x9 && kind != 0xD)) {
        // In thread mode it is a fetch from system space (XN); in a handler, a bad EXC_RETURN.
        fault("branch to " + hex(exc_return) + (ipsr == 0 ? " in thread mode" : ""),
              ipsr == 0 ? Scb::kCfsrIaccviol : Scb::kCfsrInvpc);
        return;
    }
    board_.nvic.exit(static_cast<int>(ipsr));
    track_exception();
    forget_idle();
    gate_.dirty = true;

    // Tail-chain: the frame stays, the next handler starts at once with the same
    // EXC_RETURN in LR. The returning handler may have left anything in LR (a handler that
    // pops its EXC_RETURN straight into PC keeps a stale return address there), so LR is
    // set, not kept.
    if (const int next = takeable(); next != 0) {
        std::string why;
        const auto handler = handler_of(next, why);
        if (!handler) {
            fault(why, why.ends_with("unreadable") ? 0 : Scb::kCfsrInvstate);
            return;
        }
        set_reg(UC_ARM_REG_XPSR_NZCVQG,
                (reg(UC_ARM_REG_XPSR) & ~kXpsrIpsr) | static_cast<std::uint32_t>(next));
        refresh_mode();
        board_.nvic.enter(next);
        track_exception();
        ++exceptions_;
        set_reg(UC_ARM_REG_LR, exc_return);
        set_reg(UC_ARM_REG_PC, *handler | 1u);
        return;
    }

    const bool to_psp = (exc_return & kExcReturnThreadPsp) != 0;
    const bool fp = (exc_return & kExcReturnNoFp) == 0;
    const std::uint32_t frame_sp = to_psp ? reg(UC_ARM_REG_PSP) : reg(UC_ARM_REG_SP);
    std::uint32_t f[8];
    std::uint32_t s[17];
    if (!core_read(frame_sp, f, sizeof f) ||
        (fp && !core_read(frame_sp + kBasicFrame, s, sizeof s))) {
        fault("unstacking the frame at " + hex(frame_sp) + ": bus fault", Scb::kCfsrUnstkerr);
        return;
    }
    if (fp) {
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
void EmuCpu::fault(const std::string& why, std::uint32_t cfsr,
                   std::optional<std::uint32_t> address) {
    const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    const std::uint32_t ipsr = reg(UC_ARM_REG_IPSR) & kXpsrIpsr;
    if (ipsr == static_cast<std::uint32_t>(kHardFault) ||
        ipsr == static_cast<std::uint32_t>(kNmi)) {
        lockup(pc, std::string("a fault inside ") + (ipsr == 2 ? "NMI" : "HardFault") + ": " + why);
        return;
    }
    board_.scb.record_fault(cfsr, Scb::kHfsrForced);
    if (address && (cfsr & Scb::kCfsrPreciserr) != 0) board_.scb.record_bus_fault_address(*address);
    board_.notice("emulator: fault at " + hex(pc) + ": " + why + "; HardFault");
    enter_exception(kHardFault, pc);
    if (debugger_ && !gate_.in_call && !halted()) gate_.fault_stop = true;
}

void EmuCpu::engine_fault(int error) {
    const auto err = static_cast<uc_err>(error);
    const std::optional<BadAccess> bad = std::exchange(bad_access_, std::nullopt);
    const std::string what = std::string("engine stopped: ") + uc_strerror(err);
    switch (err) {
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_READ_PROT:
        case UC_ERR_WRITE_PROT:
            fault(what, Scb::kCfsrPreciserr, bad ? std::optional(bad->addr) : std::nullopt);
            return;
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT: {
            // The fetch's address is where the core stopped: what the frame stacks.
            if (bad) set_reg(UC_ARM_REG_PC, bad->addr | 1u);
            const std::uint32_t at = bad ? bad->addr : reg(UC_ARM_REG_PC) & ~1u;
            fault(what, never_executes(at) ? Scb::kCfsrIaccviol : Scb::kCfsrIbuserr);
            return;
        }
        case UC_ERR_INSN_INVALID:
            fault(what, Scb::kCfsrUndefinstr);
            return;
        default:
            fault(what);
            return;
    }
}

void EmuCpu::lockup(std::uint32_t pc, const std::string& why) {
    // The chip's core stops fetching; only a reset (or a debugger's halt) ends it.
    halt("a lockup at " + hex(pc) + " (" + why + ")");
    if (debugger_ && !gate_.in_call)
        debug_stop_ = DebugStop{DebugStop::kFault, pc, WatchKind::kWrite};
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
            if (!debugger_ || gate_.in_call) {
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
        case kExcpPrefetchAbort: {  // a fetch from a region that does not execute
            const std::uint32_t at = reg(UC_ARM_REG_PC) & ~1u;
            fault("instruction fetch from " + hex(at),
                  never_executes(at) ? Scb::kCfsrIaccviol : Scb::kCfsrIbuserr);
            return;
        }
        case kExcpDataAbort:
            fault("data access: bus fault", Scb::kCfsrImpreciserr);
            return;
        case kExcpUdef:
            fault("undefined instruction", Scb::kCfsrUndefinstr);
            return;
        default:
            fault("engine exception " + std::to_string(intno));
            return;
    }
}

}  // namespace sim
