// Time: instructions counted per translated block, board time from them at HCLK, board
// events as that time passes, interrupts at block starts (or between instructions where
// asked), and the run loop around the engine.
#include "emu_core.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

using namespace emu_core;

// ---- Blocks ----

EmuCpu::BlockInfo EmuCpu::decode(std::uint32_t addr, std::uint32_t size) {
    BlockInfo info;
    info.size = size;
    std::vector<std::uint16_t> hw((size + 1) / 2);
    if (!hw.empty()) read_memory(addr, hw.data(), hw.size() * 2);
    std::uint16_t last = 0;
    for (std::size_t i = 0; i < hw.size(); ++i) {
        const std::uint16_t h = hw[i];
        last = h;
        ++info.count;
        // 0b11101, 0b11110, 0b11111 in the top bits: the first half of a 32-bit encoding.
        if ((h >> 11) >= 0x1D) ++i;
    }
    // CPSIE/CPSID, or MSR (T32, first half 0xF38x); either ends its block.
    const bool cps = (last & 0xFFE8) == 0xB660;
    bool msr = false;
    if (hw.size() >= 2) msr = (hw[hw.size() - 2] & 0xFFF0) == 0xF380;
    info.masks = cps || msr;
    for (std::size_t i = 0; i < trap_ranges_.size(); ++i) {
        if (addr >= trap_ranges_[i].begin && addr < trap_ranges_[i].end) {
            info.trap = static_cast<std::int16_t>(i);
        }
    }
    info.plain = !info.masks && info.trap < 0;
    if (info.plain) info.short_size = size;
    return info;
}

const EmuCpu::BlockInfo& EmuCpu::block_info(std::uint32_t addr, std::uint32_t size) {
    BlockInfo* slot;
    if (addr >= kFlashBase && addr - kFlashBase < kFlashSize) {
        slot = &flash_blocks_[(addr - kFlashBase) / 2];
    } else {
        slot = &other_blocks_[addr];
    }
    if (slot->size != size) *slot = decode(addr, size);
    return *slot;
}

// The block starts to run: it is counted (as run once the next one starts) and followed.
void EmuCpu::start_block(std::uint32_t addr, std::uint16_t count) {
    track_exception();
    pending_ = count;
    *exception_count_ += count;
    block_live_ = true;
    block_addr_ = addr;
    scan_addr_ = addr;
    scan_index_ = 0;
    scan_it_left_ = 0;
    block_done_ = 0;
    if (addr == watch_) ++watch_hits_;
    if (observer_) observer_(addr);
    ++quiet_;
}

void EmuCpu::on_block(std::uint64_t address, std::uint32_t size) {
    const auto addr = static_cast<std::uint32_t>(address);
    // The block before this one has run to its end.
    cycles_ += pending_;
    pending_ = 0;
    // Most blocks take this short way, which does what on_block_full() does for them: a
    // flash block decoded before that ends in no mask change and lies in no trap loop,
    // nothing asked of the core (no stop, step or vector catch), nothing pending, no event
    // due, nobody following blocks instruction by instruction, and for idle detection
    // nothing but a step of the candidate's age.
    const std::uint32_t off = addr - kFlashBase;
    if (off < kFlashSize && !gate_.any() && cycles_ < limit_cycles_) {
        const BlockInfo& info = flash_blocks_[off / 2];
        if (info.short_size == size && (!idle_jumps_on_ || idle_pass_by(addr))) {
            if (addr != skip_breakpoint_) skip_breakpoint_ = 1;
            last_block_ = addr;
            pending_ = info.count;
            *exception_count_ += info.count;
            ++quiet_;
            return;
        }
    }
    on_block_full(addr, size);
}

void EmuCpu::on_block_full(std::uint32_t addr, std::uint32_t size) {
    block_live_ = false;
    if (gate_.stop_requested) {
        // The engine ran on past a stop (none is seen inside an IT block): the block it was
        // asked at has run after all. Keep asking.
        cycles_ += stop_count_;
        stop_count_ = block_info(addr, size).count;
        stop_at_ = addr;
        uc_emu_stop(uc_);
        return;
    }
    if (addr == kSentinel) {
        call_done_ = true;
        request_stop();
        return;
    }
    if (gate_.mask_sync) sync_mask();

    const BlockInfo& info = block_info(addr, size);
    if (!gate_.in_call) {
        // A watched access happened in the block before: the stop comes after it, as the
        // chip's data watchpoints stop a few instructions late.
        if (watch_hit_) {
            const DebugStop hit = *watch_hit_;
            set_watch_hit(std::nullopt);
            debug_stop_at(addr, hit);
            request_stop(info.count);
            return;
        }
        // A fault entered HardFault: the debugger's vector catch stops the core here.
        if (gate_.fault_stop) {
            gate_.fault_stop = false;
            debug_stop_at(addr, DebugStop{DebugStop::kFault, addr, WatchKind::kWrite});
            request_stop(info.count);
            return;
        }
        if (gate_.stepping && (step_ran_ || addr != step_from_)) {
            debug_stop_at(addr, DebugStop{DebugStop::kStep, 0, WatchKind::kWrite});
            request_stop(info.count);
            return;
        }
    }
    if (addr != skip_breakpoint_) skip_breakpoint_ = 1;
    if (info.trap >= 0 && addr == last_block_) {
        halt(trap_ranges_[static_cast<std::size_t>(info.trap)].name);
        return;
    }
    last_block_ = addr;

    if (!gate_.in_call && !gate_.stepping && idle_jumps_on_ && idle_visit(addr)) idle_jump();
    if (cycles_ >= limit_cycles_) {
        sync_time();
        if (board_.now() >= deadline_) {
            stop_at_ = addr;
            request_stop(info.count);
            return;
        }
    }
    if (gate_.dirty && !gate_.in_call && !gate_.stepping && try_take_interrupt(addr)) return;

    if (info.masks) gate_.mask_sync = true;
    start_block(addr, info.count);
}

unsigned EmuCpu::scan_block_to(std::uint32_t addr, bool& in_it) {
    if (addr < scan_addr_) {  // not reached in order: start over from the block's start
        scan_addr_ = block_addr_;
        scan_index_ = 0;
        scan_it_left_ = 0;
    }
    while (scan_addr_ < addr) {
        std::uint16_t h = 0;
        read_memory(scan_addr_, &h, 2);
        if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0) {
            // IT: the mask's lowest set bit tells how many instructions it covers.
            scan_it_left_ = 4u - static_cast<unsigned>(__builtin_ctz(h & 0xFu));
        } else if (scan_it_left_ > 0) {
            --scan_it_left_;
        }
        scan_addr_ += ((h >> 11) >= 0x1D) ? 4 : 2;
        ++scan_index_;
    }
    in_it = scan_it_left_ > 0;
    return scan_index_;
}

// Before an instruction inside the chosen functions: the same checks as at a block start,
// at the exact cycle count of this instruction.
void EmuCpu::on_code(std::uint64_t address) {
    if (!block_live_ || gate_.in_call || gate_.stop_requested) return;
    const auto addr = static_cast<std::uint32_t>(address);
    bool in_it = false;
    const unsigned done = scan_block_to(addr, in_it);
    if (done == 0 || done > pending_ + block_done_) return;  // the block hook has seen to it
    // The instructions of this block before this one have run.
    const unsigned ran = done - block_done_;
    cycles_ += ran;
    pending_ -= ran;
    block_done_ = done;
    if (cycles_ >= limit_cycles_) sync_time();
    // Inside an IT block the engine would not see a new PC; the IT bits in the xPSR catch
    // an IT block this block started inside of.
    if (!gate_.dirty || in_it) return;
    const int from = board_.nvic.current();
    if (!try_take_interrupt(addr)) return;
    // The rest of the block will not run here: counted again when it does, after the return.
    per_exception_[static_cast<std::size_t>(from)] -= pending_;
    pending_ = 0;
    block_live_ = false;
    ++mid_block_entries_;
}

// ---- Time ----

Time EmuCpu::time_at(std::uint64_t cycles) const {
    return epoch_time_ + cycles_to_time(cycles - epoch_cycles_, hz_);
}

void EmuCpu::sync_time() {
    const Time t = std::max(time_at(cycles_), board_.now());
    if (const auto next = board_.scheduler.next_time(); next && *next <= t) gate_.dirty = true;
    board_.scheduler.advance_to(t);
    rebase_clock();
    update_limit();
}

// A new HCLK applies from now on; the cycles so far keep the rate they ran at.
void EmuCpu::rebase_clock() {
    const std::uint64_t hz = std::max<std::uint64_t>(board_.rcc.hclk_hz(), 1);
    if (hz == hz_) return;
    epoch_time_ = std::max(board_.now(), time_at(cycles_));
    epoch_cycles_ = cycles_;
    hz_ = hz;
}

void EmuCpu::update_limit() {
    Time target = deadline_;
    if (const auto next = board_.scheduler.next_time()) target = std::min(target, *next);
    const Time base = time_at(cycles_);
    if (target <= base) {
        limit_cycles_ = cycles_;
        return;
    }
    // The first cycle count whose time reaches the target.
    limit_cycles_ = epoch_cycles_ + mul_div(target - epoch_time_, hz_, sec, true);
}

void EmuCpu::after_mmio() {
    gate_.dirty = true;
    rebase_clock();
    update_limit();
}

// ---- Running ----

// A stop asked at a block start leaves the engine's PC wherever it was last written, which
// after chained blocks is an earlier block, once any code hook exists (the engine then no
// longer puts it back to the stopped block's start). The block hook knows the address.
int EmuCpu::run_engine() {
    started_ = true;
    const uc_err err = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1u, kNever, 0, 0);
    resume_where_stopped();
    // A block that ran to the end of the run (WFI, a stop, an error) is counted here.
    cycles_ += pending_;
    pending_ = 0;
    return err;
}

void EmuCpu::resume_where_stopped() {
    if (stop_at_ != 0) set_reg(UC_ARM_REG_PC, stop_at_ | 1u);
    stop_at_ = 0;
}

void EmuCpu::request_stop(std::uint64_t block_count) {
    gate_.stop_requested = true;
    stop_count_ = block_count;
    uc_emu_stop(uc_);
}

void EmuCpu::halt(const std::string& handler) {
    if (halted()) return;
    trap_ = Trapped{handler, board_.now()};
    board_.notice("trap: " + handler + (primask_ ? " (interrupts masked)" : ""));
    request_stop();
}

// WFI: the core sleeps until an interrupt it would take is pending.
void EmuCpu::sleep_until_interrupt(Time t) {
    sync_time();
    while (takeable() == 0 && board_.scheduler.fire_next(t)) {
    }
    if (takeable() == 0) board_.scheduler.advance_to(t);
    epoch_time_ = board_.now();
    epoch_cycles_ = cycles_;
    gate_.dirty = true;
    update_limit();
}

void EmuCpu::run_until(Time t) {
    if (debug_stopped()) return;
    follow_pc();
    deadline_ = t;
    if (time_at(cycles_) < board_.now()) {  // the board was moved on without the core
        epoch_time_ = board_.now();
        epoch_cycles_ = cycles_;
    }
    while (!halted() && !debug_stopped() && board_.now() < t) {
        rebase_clock();
        update_limit();
        gate_.stop_requested = false;
        const auto err = static_cast<uc_err>(run_engine());
        if (err != UC_ERR_OK) {
            engine_fault(err);
            continue;
        }
        if (!gate_.stop_requested && !halted()) sleep_until_interrupt(t);
        sync_time();
    }
    if (debug_stopped()) return;
    if (board_.now() < t) board_.scheduler.advance_to(t);
    // Keep the clock's origin at the board's time after a halted stretch.
    if (time_at(cycles_) < board_.now()) {
        epoch_time_ = board_.now();
        epoch_cycles_ = cycles_;
    }
}

std::uint32_t EmuCpu::call(std::uint32_t addr, std::initializer_list<std::uint32_t> args,
                           std::uint64_t* instructions, std::uint64_t max_instructions) {
    if (args.size() > 4) throw std::invalid_argument("call: at most four register arguments");
    if (halted()) throw std::runtime_error("call: the core is halted");
    static constexpr int kSaved[] = {UC_ARM_REG_R0,   UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4,   UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8,   UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12,  UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC,
                                     UC_ARM_REG_FPSCR};
    std::uint32_t saved[std::size(kSaved)];
    for (std::size_t i = 0; i < std::size(kSaved); ++i) saved[i] = reg(kSaved[i]);
    const std::uint32_t saved_xpsr = reg(UC_ARM_REG_XPSR);

    int r = UC_ARM_REG_R0;
    for (const std::uint32_t a : args) set_reg(r++, a);
    // Keep the callee clear of the frame the interrupted code may still be using.
    set_reg(UC_ARM_REG_SP, (saved[13] - 64) & ~7u);
    set_reg(UC_ARM_REG_LR, kSentinel | 1u);
    set_reg(UC_ARM_REG_PC, addr | 1u);

    gate_.in_call = true;
    call_done_ = false;
    const std::uint64_t start = cycles_;
    while (!call_done_ && !halted() && cycles_ - start < max_instructions) {
        deadline_ = board_.now() + 10 * ms;
        gate_.stop_requested = false;
        update_limit();
        const auto err = static_cast<uc_err>(run_engine());
        if (err != UC_ERR_OK) {
            gate_.in_call = false;
            throw std::runtime_error(std::string("call: engine stopped: ") + uc_strerror(err));
        }
        sync_time();
    }
    gate_.in_call = false;
    const std::uint64_t used = cycles_ - start;
    const std::uint32_t result = reg(UC_ARM_REG_R0);
    for (std::size_t i = 0; i < std::size(kSaved); ++i) set_reg(kSaved[i], saved[i]);
    set_reg(UC_ARM_REG_XPSR_NZCVQG, saved_xpsr);
    refresh_mode();
    forget_idle();
    gate_.dirty = true;
    if (!call_done_) {
        throw std::runtime_error(halted() ? "call: trapped in " + trap_->handler
                                          : "call: no return within the instruction limit");
    }
    if (instructions != nullptr) *instructions = used;
    return result;
}

}  // namespace sim
