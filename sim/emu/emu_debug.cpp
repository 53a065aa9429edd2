// Debugging: halts, steps, breakpoints and watchpoints as the chip's debug port gives
// them, the debugger's register numbering, and memory as the debug port sees it.
#include "emu_core.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace sim {

using namespace emu_core;

namespace {

void breakpoint_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_breakpoint(addr);
}
void step_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_step_code(addr);
}
void watch_code_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_watch_code(addr);
}
void pc_code_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_pc_code(addr);
}
// The watched pages' callbacks: the page's own base comes with each.
template <typename Page>
std::uint64_t watched_read(uc_engine*, std::uint64_t off, unsigned size, void* page) {
    const auto* p = static_cast<const Page*>(page);
    return p->cpu->on_watched_read(p->base + static_cast<std::uint32_t>(off), size);
}
template <typename Page>
void watched_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* page) {
    const auto* p = static_cast<const Page*>(page);
    p->cpu->on_watched_write(p->base + static_cast<std::uint32_t>(off), size, v);
}

// The debugger's register numbers, in the engine's terms; 0 for those read specially.
constexpr int kDebugRegIds[EmuCpu::kDbgRegs] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,        UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_D0,      UC_ARM_REG_D1,        UC_ARM_REG_D2,
    UC_ARM_REG_D3,      UC_ARM_REG_D4,      UC_ARM_REG_D5,        UC_ARM_REG_D6,
    UC_ARM_REG_D7,      UC_ARM_REG_D8,      UC_ARM_REG_D9,        UC_ARM_REG_D10,
    UC_ARM_REG_D11,     UC_ARM_REG_D12,     UC_ARM_REG_D13,       UC_ARM_REG_D14,
    UC_ARM_REG_D15,     UC_ARM_REG_FPSCR,   UC_ARM_REG_MSP,       UC_ARM_REG_PSP,
    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

struct Span {
    std::uint32_t base, size;
    bool contains(std::uint32_t addr, std::size_t n) const {
        return addr >= base && addr - base < size && n <= size - (addr - base);
    }
};
constexpr Span kRamSpan{EmuCpu::kRamBase, EmuCpu::kRamSize};
constexpr Span kFlashSpan{EmuCpu::kFlashBase, EmuCpu::kFlashSize};
constexpr Span kBootSpan{0, EmuCpu::kFlashSize};
constexpr Span kSramAliasSpan{kSramAliasBase, kSramAliasSize};
constexpr Span kPeriphSpan{kPeriphBase, kPeriphSize};
constexpr Span kScsSpan{kScsBase, kScsSize};

}  // namespace

void EmuCpu::forget_translations(std::uint32_t begin, std::uint32_t end) {
    check(uc_ctl_remove_cache(uc_, std::uint64_t{begin}, std::uint64_t{end}),
          "remove translated code");
}

bool EmuCpu::cut_block_at(std::uint32_t addr) {
    if (!block_live_) return false;
    bool in_it = false;
    const unsigned done = scan_block_to(addr, in_it);
    // Inside an IT block the engine sees no stop: the block runs on to its end.
    if (in_it || done < block_done_ || done > pending_ + block_done_) return false;
    const unsigned ran = done - block_done_;
    cycles_ += ran;
    pending_ -= ran;
    block_done_ = done;
    per_exception_[static_cast<std::size_t>(board_.nvic.current())] -= pending_;
    pending_ = 0;
    block_live_ = false;
    return true;
}

void EmuCpu::debug_stop_at(std::uint32_t addr, DebugStop stop) {
    debug_stop_ = stop;
    stop_at_ = addr;
    forget_idle();
}

void EmuCpu::on_breakpoint(std::uint64_t address) {
    if (gate_.in_call || gate_.stop_requested || gate_.stepping || !block_live_) return;
    const auto addr = static_cast<std::uint32_t>(address);
    if (addr == skip_breakpoint_) {
        skip_breakpoint_ = 1;
        return;
    }
    if (!cut_block_at(addr)) return;
    sync_time();
    debug_stop_at(addr, DebugStop{DebugStop::kBreakpoint, addr, WatchKind::kWrite});
    request_stop();
}

void EmuCpu::on_step_code(std::uint64_t address) {
    if (!gate_.stepping || gate_.stop_requested || !block_live_) return;
    const auto addr = static_cast<std::uint32_t>(address);
    if (!step_ran_) {
        step_ran_ = addr == step_from_;
        return;
    }
    // An IT block is stepped over whole: the engine cannot stop inside one.
    if (!cut_block_at(addr)) return;
    sync_time();
    debug_stop_at(addr, DebugStop{DebugStop::kStep, 0, WatchKind::kWrite});
    request_stop();
}

void EmuCpu::on_watch(bool write, std::uint64_t address, int size) {
    if (gate_.in_call || watch_hit_) return;
    const auto addr = static_cast<std::uint32_t>(address);
    const std::uint32_t end = addr + static_cast<std::uint32_t>(size);
    for (const Watchpoint& w : watchpoints_) {
        const bool kind = w.kind == WatchKind::kAccess || (w.kind == WatchKind::kWrite) == write;
        if (!kind || end <= w.addr || addr >= w.addr + w.len) continue;
        set_watch_hit(DebugStop{DebugStop::kWatchpoint, std::max(addr, w.addr), w.kind});
        return;
    }
}

// Guest accesses to a watched page: the bytes are the RAM's own (the host is little-endian,
// as the chip).
std::uint64_t EmuCpu::on_watched_read(std::uint32_t addr, unsigned size) {
    std::uint64_t v = 0;
    const std::uint32_t off = addr - kRamBase;
    if (off < kRamSize && size <= sizeof v && size <= kRamSize - off) {
        std::memcpy(&v, ram_.get() + off, size);
        on_watch(false, addr, static_cast<int>(size));
    }
    return v;
}

void EmuCpu::on_watched_write(std::uint32_t addr, unsigned size, std::uint64_t value) {
    const std::uint32_t off = addr - kRamBase;
    if (off < kRamSize && size <= sizeof value && size <= kRamSize - off) {
        std::memcpy(ram_.get() + off, &value, size);
        on_watch(true, addr, static_cast<int>(size));
    }
}

// The instruction after a watched access: the stop comes here, as the chip's data
// watchpoint halts the core once the accessing instruction has completed. (A memory callback
// cannot stop the engine itself: it would run the block's start again.)
void EmuCpu::on_watch_code(std::uint64_t address) {
    if (!watch_hit_ || gate_.in_call || gate_.stop_requested || !block_live_) return;
    const auto addr = static_cast<std::uint32_t>(address);
    if (!cut_block_at(addr)) return;
    const DebugStop hit = *watch_hit_;
    set_watch_hit(std::nullopt);
    sync_time();
    debug_stop_at(addr, hit);
    request_stop();
}

void EmuCpu::debug_halt() {
    if (!debug_stopped()) debug_stop_ = DebugStop{DebugStop::kHalt, 0, WatchKind::kWrite};
}

void EmuCpu::debug_resume() {
    debug_stop_ = DebugStop{};
    set_watch_hit(std::nullopt);
    skip_breakpoint_ = reg(UC_ARM_REG_PC) & ~1u;
}

void EmuCpu::debug_step() {
    debug_stop_ = DebugStop{};
    set_watch_hit(std::nullopt);
    if (halted()) {  // a trap loop: nothing executes
        debug_stop_.why = DebugStop::kStep;
        return;
    }
    const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    // The next instruction in line is caught here; any other (a branch, an exception, a
    // new block) by the block hook.
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(step_cb), this,
                      std::uint64_t{pc}, std::uint64_t{pc} + 4),
          "step hook");
    forget_translations(pc, pc + 6);
    gate_.stepping = true;
    step_ran_ = false;
    step_from_ = pc;
    skip_breakpoint_ = pc;
    deadline_ = board_.now() + 1 * sec;
    while (!debug_stopped() && !halted()) {
        rebase_clock();
        update_limit();
        gate_.stop_requested = false;
        const auto err = static_cast<uc_err>(run_engine());
        if (err != UC_ERR_OK) {
            engine_fault(err);  // the step ends in HardFault
            break;
        }
        if (!gate_.stop_requested) break;  // WFI: the step ran it
        sync_time();
    }
    sync_time();
    gate_.stepping = false;
    check(uc_hook_del(uc_, h), "remove the step hook");
    forget_translations(pc, pc + 6);
    debug_stop_ = DebugStop{DebugStop::kStep, 0, WatchKind::kWrite};
}

bool EmuCpu::add_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    if (breakpoints_.contains(addr)) return false;
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(breakpoint_cb), this,
                      std::uint64_t{addr}, std::uint64_t{addr}),
          "breakpoint hook");
    breakpoints_[addr] = h;
    refresh_followed();
    forget_translations(addr, addr + 2);
    return true;
}

bool EmuCpu::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    const auto it = breakpoints_.find(addr);
    if (it == breakpoints_.end()) return false;
    check(uc_hook_del(uc_, it->second), "remove a breakpoint hook");
    breakpoints_.erase(it);
    refresh_followed();
    forget_translations(addr, addr + 2);
    return true;
}

// The engine's memory hooks see only the accesses its generated code sends to the slow
// path, and which those are depends on the host: at 2.0.1 its x86 back end sends every access
// there while a memory hook exists, its arm64 one only TLB misses and stores to pages it
// marks, so a load from a page already in the TLB is never seen. A watched range's pages
// are therefore mapped as callbacks over the same RAM bytes while it is watched: every
// guest access to them takes the slow path on every host, and accesses elsewhere keep the
// fast one.
bool EmuCpu::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (len == 0 || addr < kRamBase || addr - kRamBase >= kRamSize ||
        len > kRamSize - (addr - kRamBase)) {
        return false;
    }
    for (const Watchpoint& w : watchpoints_) {
        if (w.addr == addr && w.len == len && w.kind == kind) return false;
    }
    watchpoints_.push_back(Watchpoint{addr, len, kind});
    map_watched_pages();
    if (watch_code_hook_ == 0) {
        uc_hook c;
        check(uc_hook_add(uc_, &c, UC_HOOK_CODE, reinterpret_cast<void*>(watch_code_cb), this,
                          std::uint64_t{kFlashBase}, std::uint64_t{kFlashBase} + kFlashSize - 1),
              "watchpoint code hook");
        watch_code_hook_ = c;
        refresh_followed();
        // Code translated before has no code hook in it.
        check(uc_ctl_flush_tlb(uc_), "flush translated code");
    }
    return true;
}

bool EmuCpu::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    for (auto it = watchpoints_.begin(); it != watchpoints_.end(); ++it) {
        if (it->addr != addr || it->len != len || it->kind != kind) continue;
        watchpoints_.erase(it);
        map_watched_pages();
        if (watchpoints_.empty() && watch_code_hook_ != 0) {
            check(uc_hook_del(uc_, watch_code_hook_), "remove the watchpoint code hook");
            watch_code_hook_ = 0;
            refresh_followed();
            check(uc_ctl_flush_tlb(uc_), "flush translated code");
        }
        return true;
    }
    return false;
}

// Maps each RAM page that holds a watched range as callbacks, and each that no longer does
// as RAM again, over the same bytes.
void EmuCpu::map_watched_pages() {
    std::uint32_t page = 0;
    check(uc_ctl_get_page_size(uc_, &page), "read the page size");
    std::unordered_map<std::uint32_t, bool> wanted;
    for (const Watchpoint& w : watchpoints_) {
        for (std::uint32_t p = w.addr & ~(page - 1); p - kRamBase < kRamSize && p < w.addr + w.len;
             p += page) {
            wanted[p] = true;
        }
    }
    for (auto it = watched_pages_.begin(); it != watched_pages_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        check(uc_mem_unmap(uc_, it->first, page), "unmap a watched page");
        check(
            uc_mem_map_ptr(uc_, it->first, page, UC_PROT_ALL, ram_.get() + (it->first - kRamBase)),
            "map a watched page as RAM again");
        it = watched_pages_.erase(it);
    }
    for (const auto& [p, _] : wanted) {
        if (watched_pages_.contains(p)) continue;
        auto w = std::make_unique<WatchedPage>(WatchedPage{this, p});
        check(uc_mem_unmap(uc_, p, page), "unmap a RAM page to watch");
        check(uc_mmio_map(uc_, p, page, watched_read<WatchedPage>, w.get(),
                          watched_write<WatchedPage>, w.get()),
              "map a watched page");
        watched_pages_.emplace(p, std::move(w));
    }
}

void EmuCpu::clear_debug_points() {
    while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.begin()->first);
    while (!watchpoints_.empty()) {
        const Watchpoint w = watchpoints_.back();
        remove_watchpoint(w.addr, w.len, w.kind);
    }
    set_watch_hit(std::nullopt);
}

std::uint64_t EmuCpu::debug_reg(int r) {
    if (r < 0 || r >= kDbgRegs) return 0;
    if (debug_reg_size(r) == 8) {
        std::uint64_t v = 0;
        check(uc_reg_read(uc_, kDebugRegIds[r], &v), "read register");
        return v;
    }
    std::uint32_t v = reg(kDebugRegIds[r]);
    if (r == kDbgPc) v &= ~1u;
    return v;
}

void EmuCpu::set_debug_reg(int r, std::uint64_t value) {
    if (r < 0 || r >= kDbgRegs) return;
    const auto v = static_cast<std::uint32_t>(value);
    switch (r) {
        case kDbgPc:
            set_reg(UC_ARM_REG_PC, v | 1u);
            stop_at_ = 0;
            break;
        case kDbgXpsr:
            // The T bit cannot be cleared on this core; the flags, GE and IPSR are taken.
            set_reg(UC_ARM_REG_XPSR_NZCVQG, v | kXpsrT);
            refresh_mode();
            break;
        case kDbgControl:
            set_reg(UC_ARM_REG_CONTROL, v);
            refresh_mode();
            break;
        case kDbgPrimask:
        case kDbgBasepri:
        case kDbgFaultmask:
            set_reg(kDebugRegIds[r], v);
            sync_mask();
            break;
        default:
            if (debug_reg_size(r) == 8) {
                check(uc_reg_write(uc_, kDebugRegIds[r], &value), "write register");
            } else {
                set_reg(kDebugRegIds[r], v);
            }
            break;
    }
    gate_.dirty = true;
    forget_idle();
}

bool EmuCpu::debug_bus_read(std::uint32_t addr, std::uint8_t* out, std::size_t n) {
    sync_time();
    // Each word touched is read once, as the debug port's one access would.
    std::uint32_t word_addr = addr & ~3u;
    std::uint32_t word = 0;
    bool have = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        if (!have || (a & ~3u) != word_addr) {
            word_addr = a & ~3u;
            word = board_.bus.read(word_addr);
            have = true;
        }
        out[i] = static_cast<std::uint8_t>(word >> (8 * (a & 3u)));
    }
    after_mmio();
    return true;
}

bool EmuCpu::debug_bus_write(std::uint32_t addr, const std::uint8_t* in, std::size_t n) {
    if ((addr & 3u) != 0 || n % 4 != 0) return false;
    sync_time();
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, in + i, 4);
        board_.bus.write(addr + static_cast<std::uint32_t>(i), v);
    }
    after_mmio();
    forget_idle();
    return true;
}

bool EmuCpu::debug_read(std::uint32_t addr, std::uint8_t* out, std::size_t n) {
    if (n == 0) return true;
    if (kRamSpan.contains(addr, n)) {
        std::memcpy(out, ram_.get() + (addr - kRamBase), n);
    } else if (kFlashSpan.contains(addr, n)) {
        std::memcpy(out, flash_.get() + (addr - kFlashBase), n);
    } else if (kBootSpan.contains(addr, n)) {
        std::memcpy(out, flash_.get() + addr, n);
    } else if (kSramAliasSpan.contains(addr, n)) {
        if ((addr & 3u) != 0 || n % 4 != 0) return false;
        for (std::size_t i = 0; i < n; i += 4) {
            const auto bit = static_cast<std::uint32_t>(
                on_sram_bitband_read(addr - kSramAliasBase + static_cast<std::uint32_t>(i)));
            std::memcpy(out + i, &bit, 4);
        }
    } else if (kPeriphSpan.contains(addr, n) || kScsSpan.contains(addr, n)) {
        return debug_bus_read(addr, out, n);
    } else {
        return uc_mem_read(uc_, addr, out, n) == UC_ERR_OK;
    }
    return true;
}

bool EmuCpu::debug_write(std::uint32_t addr, const std::uint8_t* in, std::size_t n) {
    if (n == 0) return true;
    if (kRamSpan.contains(addr, n)) {
        std::memcpy(ram_.get() + (addr - kRamBase), in, n);
    } else if (kFlashSpan.contains(addr, n) || kBootSpan.contains(addr, n)) {
        // Flash through the debugger (gdb's load): the code translated from it goes.
        const std::uint32_t off = addr >= kFlashBase ? addr - kFlashBase : addr;
        std::memcpy(flash_.get() + off, in, n);
        for (auto& b : flash_blocks_) b = BlockInfo{};
        const auto len = static_cast<std::uint32_t>(n);
        forget_translations(kFlashBase + off, kFlashBase + off + len);
        forget_translations(off, off + len);
    } else if (kSramAliasSpan.contains(addr, n)) {
        if ((addr & 3u) != 0 || n % 4 != 0) return false;
        for (std::size_t i = 0; i < n; i += 4) {
            std::uint32_t v;
            std::memcpy(&v, in + i, 4);
            on_sram_bitband_write(addr - kSramAliasBase + static_cast<std::uint32_t>(i), v);
        }
    } else if (kPeriphSpan.contains(addr, n) || kScsSpan.contains(addr, n)) {
        return debug_bus_write(addr, in, n);
    } else {
        return false;
    }
    forget_idle();
    return true;
}

void EmuCpu::follow_pc() {
    const bool want = board_.bus.access_listened();
    if (want == (pc_hook_ != 0)) return;
    if (want) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(pc_code_cb), this,
                          std::uint64_t{kFlashBase}, std::uint64_t{kFlashBase} + kFlashSize - 1),
              "instruction address hook");
        pc_hook_ = h;
    } else {
        check(uc_hook_del(uc_, pc_hook_), "remove the instruction address hook");
        pc_hook_ = 0;
    }
    check(uc_ctl_flush_tlb(uc_), "flush translated code");
}

void EmuCpu::on_pc_code(std::uint64_t addr) {
    access_pc_ = static_cast<std::uint32_t>(addr);
}

}  // namespace sim
