#include "emu_cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::uint32_t kPeriphBase = 0x40000000;
constexpr std::uint32_t kPeriphSize = 0x20000000;  // APB, AHB and the bit-band alias
constexpr std::uint32_t kSramAliasBase = 0x22000000;
constexpr std::uint32_t kSramAliasSize = EmuCpu::kRamSize * 32;
constexpr std::uint32_t kScsBase = 0xE000E000;
constexpr std::uint32_t kScsSize = 0x1000;
// Where a call() returns to: a page of its own that nothing else executes.
constexpr std::uint32_t kSentinel = 0x1FFF0000;
// An address emulation never reaches, for uc_emu_start's `until`.
constexpr std::uint64_t kNever = 0x1FFF1000;

// Exception numbers.
constexpr int kHardFault = 3;
constexpr int kSvCall = 11;

// Engine interrupt numbers (the engine's EXCP_*).
constexpr std::uint32_t kExcpSwi = 2;
constexpr std::uint32_t kExcpBkpt = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;

// xPSR and CONTROL bits.
constexpr std::uint32_t kXpsrT = 1u << 24;
constexpr std::uint32_t kXpsrAlign = 1u << 9;  // the frame was moved down 4 to align it
constexpr std::uint32_t kXpsrIpsr = 0x1FF;
constexpr std::uint32_t kXpsrIt = (3u << 25) | (0x3Fu << 10);
constexpr std::uint32_t kXpsrFlagsGe = 0xF80F0000;  // NZCVQ and GE
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kControlFpca = 1u << 2;
constexpr std::uint32_t kExcReturnThreadPsp = 1u << 2;
constexpr std::uint32_t kExcReturnNoFp = 1u << 4;

constexpr std::uint32_t kBasicFrame = 0x20;
constexpr std::uint32_t kFpFrame = 0x68;

// Sub-word stores the core region can take exactly: plain byte storage, no side effects.
bool byte_storage(std::uint32_t addr) {
    return (addr >= 0xE000E400 && addr < 0xE000E4F0) ||  // NVIC IPR
           (addr >= 0xE000ED18 && addr < 0xE000ED24);    // SCB SHPR1..3
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) {
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(e));
    }
}

// Trampolines from the engine's C callbacks.
void block_cb(uc_engine*, std::uint64_t addr, std::uint32_t size, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_block(addr, size);
}
void code_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_code(addr);
}
void intr_cb(uc_engine*, std::uint32_t intno, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_interrupt(intno);
}
std::uint64_t periph_read(uc_engine*, std::uint64_t off, unsigned size, void* cpu) {
    return static_cast<EmuCpu*>(cpu)->on_mmio_read(kPeriphBase + static_cast<std::uint32_t>(off),
                                                   size);
}
void periph_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_mmio_write(kPeriphBase + static_cast<std::uint32_t>(off), size,
                                             v);
}
std::uint64_t scs_read(uc_engine*, std::uint64_t off, unsigned size, void* cpu) {
    return static_cast<EmuCpu*>(cpu)->on_mmio_read(kScsBase + static_cast<std::uint32_t>(off),
                                                   size);
}
void scs_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_mmio_write(kScsBase + static_cast<std::uint32_t>(off), size, v);
}
std::uint64_t sram_bb_read(uc_engine*, std::uint64_t off, unsigned, void* cpu) {
    return static_cast<EmuCpu*>(cpu)->on_sram_bitband_read(static_cast<std::uint32_t>(off));
}
void sram_bb_write(uc_engine*, std::uint64_t off, unsigned, std::uint64_t v, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_sram_bitband_write(static_cast<std::uint32_t>(off), v);
}
bool bad_mem_cb(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t,
                void* cpu) {
    return static_cast<EmuCpu*>(cpu)->on_bad_memory(static_cast<int>(type), addr, size);
}
void breakpoint_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_breakpoint(addr);
}
void step_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_step_code(addr);
}
void watch_code_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_watch_code(addr);
}
void watch_cb(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_watch(type == UC_MEM_WRITE, addr, size);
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

const char* model_name(int model) {
    switch (model) {
        case UC_CPU_ARM_CORTEX_M0:
            return "Cortex-M0";
        case UC_CPU_ARM_CORTEX_M3:
            return "Cortex-M3";
        case UC_CPU_ARM_CORTEX_M4:
            return "Cortex-M4";
        case UC_CPU_ARM_CORTEX_M7:
            return "Cortex-M7";
        case UC_CPU_ARM_CORTEX_M33:
            return "Cortex-M33";
        default:
            return "unknown";
    }
}

}  // namespace

EmuCpu::EmuCpu(Board& board, const std::string& elf_path)
    : EmuCpu(board, ElfImage::load(elf_path)) {}

EmuCpu::EmuCpu(Board& board, const ElfImage& image)
    : board_(board),
      flash_(new std::uint8_t[kFlashSize]),
      ram_(new std::uint8_t[kRamSize]),
      flash_blocks_(kFlashSize / 2),
      snapshot_(new std::uint8_t[kRamSize]) {
    std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
    std::memset(ram_.get(), 0, kRamSize);
    open_engine();
    load(image);
    reset();
}

EmuCpu::~EmuCpu() {
    if (uc_ != nullptr) uc_close(uc_);
}

void EmuCpu::open_engine() {
    ram_stores_.reset();
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    ram_stores_ = std::make_unique<RamStores>(uc_, kRamBase, kRamSize);
    // Thumb alone plus an explicit model gives a real M4; UC_MODE_MCLASS would give an M33.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
    // 4 KiB pages, not the engine's 1 KiB: the engine chains a block straight to its
    // successor only within one page and looks every other branch target up, so larger
    // pages keep more of the image's branches chained (a quarter more instructions per
    // host second on the firmware). 2.0.1 sets twice the size asked for; every mapping
    // here is 4 KiB-aligned, so an engine that does not still runs, on 2 KiB pages.
    check(uc_ctl_set_page_size(uc_, 2048), "set the page size");
    int model = -1;
    check(uc_ctl_get_cpu_model(uc_, &model), "read the CPU model");
    model_name_ = model_name(model);
    if (model != UC_CPU_ARM_CORTEX_M4) {
        throw std::runtime_error("emulator: engine runs a " + model_name_ + ", not a Cortex-M4");
    }

    const auto rx = UC_PROT_READ | UC_PROT_EXEC;
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, rx, flash_.get()), "map flash");
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, rx, flash_.get()), "map the boot alias");
    // Plain RAM, not behind callbacks (which would make every load one). Its stores take
    // the engine's fast path through ram_stores_ (store_path.hpp); without it each costs
    // ~40 ns (a quarter of the firmware's run at 25 M instructions/s).
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.get()), "map RAM");
    // The sentinel page holds `b .`, so a stray jump there spins instead of running off.
    sentinel_[0] = 0xFE;
    sentinel_[1] = 0xE7;
    check(uc_mem_map_ptr(uc_, kSentinel, sizeof sentinel_, rx, sentinel_), "map sentinel");
    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSize, periph_read, this, periph_write, this),
          "map peripherals");
    check(uc_mmio_map(uc_, kSramAliasBase, kSramAliasSize, sram_bb_read, this, sram_bb_write, this),
          "map the SRAM bit-band alias");
    check(uc_mmio_map(uc_, kScsBase, kScsSize, scs_read, this, scs_write, this),
          "map the system control space");

    // One block hook, one interrupt hook, all added before the first run.
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_cb), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(intr_cb), this, 1, 0),
          "interrupt hook");
    check(
        uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(bad_mem_cb), this, 1, 0),
        "invalid memory hook");
}

void EmuCpu::load(const ElfImage& image) {
    for (const auto& c : image.chunks) {
        if (c.addr < kFlashBase || c.addr - kFlashBase + c.bytes.size() > kFlashSize) {
            throw std::runtime_error("emulator: image bytes at " + hex(c.addr) +
                                     " lie outside flash");
        }
        std::memcpy(flash_.get() + (c.addr - kFlashBase), c.bytes.data(), c.bytes.size());
    }
    symbols_ = image.symbols;
    // What a pass can see of RAM: the static data with the heap reserve above it, and the
    // live stack. Without the linker's symbols, all of it.
    const auto ebss = image.symbol("_ebss");
    const auto heap = image.symbol("_Min_Heap_Size");
    if (ebss && ebss->value >= kRamBase && ebss->value - kRamBase <= kRamSize) {
        static_ram_end_ = std::min(kRamSize, ebss->value - kRamBase + (heap ? heap->value : 0));
    }
    // The trap loops. Weak aliases share Default_Handler's address and are covered by it.
    for (const char* name : {"Error_Handler", "Default_Handler", "NMI_Handler", "HardFault_Handler",
                             "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler"}) {
        const auto s = image.symbol(name);
        if (!s || !s->func || s->weak) continue;
        const std::uint32_t begin = s->value & ~1u;
        trap_ranges_.push_back(TrapRange{begin, begin + std::max<std::uint32_t>(s->size, 2), name});
    }
}

void EmuCpu::reset() {
    // The engine's own reset read the vector table before the image was there.
    const std::uint32_t sp = read_word(0);
    const std::uint32_t pc = read_word(4);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_PC, pc | 1);
    primask_ = false;
    basepri_ = 0;
    board_.nvic.set_primask(false);
    epoch_time_ = board_.now();
    hz_ = std::max<std::uint64_t>(board_.rcc.hclk_hz(), 1);
}

const ElfImage::Symbol* EmuCpu::find_symbol(const std::string& name) const {
    for (const auto& s : symbols_) {
        if (s.name == name && (s.global || s.weak)) return &s;
    }
    for (const auto& s : symbols_) {
        if (s.name == name) return &s;
    }
    // Itanium mangling of a function at namespace scope: _Z <length> <name> <parameters>.
    const std::string mangled = "_Z" + std::to_string(name.size()) + name;
    for (const auto& s : symbols_) {
        if (s.func && s.name.starts_with(mangled)) return &s;
    }
    return nullptr;
}

std::uint32_t EmuCpu::symbol(const std::string& name) const {
    if (const auto* s = find_symbol(name)) return s->value;
    throw std::runtime_error("emulator: no symbol " + name + " in the image");
}

void EmuCpu::interrupt_between_instructions_in(const std::vector<std::string>& functions) {
    if (started_) {
        throw std::logic_error("emulator: per-instruction interrupts only before the first run");
    }
    for (const std::string& name : functions) {
        const auto* s = find_symbol(name);
        if (s == nullptr || !s->func || s->size < 2) {
            throw std::runtime_error("emulator: no function " + name + " in the image");
        }
        const std::uint32_t begin = s->value & ~1u;
        uc_hook h;
        // The engine's range is inclusive at both ends.
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(code_cb), this, begin,
                          begin + s->size - 1),
              "code hook");
    }
}

std::uint32_t EmuCpu::reg(int id) {
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, id, &v), "read register");
    return v;
}

void EmuCpu::set_reg(int id, std::uint32_t v) {
    check(uc_reg_write(uc_, id, &v), "write register");
}

std::uint32_t EmuCpu::read_word(std::uint32_t addr) {
    std::uint32_t v = 0;
    read_memory(addr, &v, 4);
    return v;
}

void EmuCpu::read_memory(std::uint32_t addr, void* out, std::size_t n) {
    if (addr >= kRamBase && addr - kRamBase + n <= kRamSize) {
        std::memcpy(out, ram_.get() + (addr - kRamBase), n);
        return;
    }
    check(uc_mem_read(uc_, addr, out, n), "read memory");
}

void EmuCpu::write_memory(std::uint32_t addr, const void* in, std::size_t n) {
    if (addr >= kRamBase && addr - kRamBase + n <= kRamSize) {
        std::memcpy(ram_.get() + (addr - kRamBase), in, n);
        return;
    }
    check(uc_mem_write(uc_, addr, in, n), "write memory");
}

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

void EmuCpu::on_block(std::uint64_t address, std::uint32_t size) {
    const auto addr = static_cast<std::uint32_t>(address);
    // The block before this one has run to its end.
    cycles_ += pending_;
    instructions_ += pending_;
    pending_ = 0;
    block_live_ = false;
    if (stop_requested_) {
        // The engine ran on past a stop (none is seen inside an IT block): the block it was
        // asked at has run after all. Keep asking.
        cycles_ += stop_count_;
        instructions_ += stop_count_;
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
    if (mask_sync_) sync_mask();

    const BlockInfo& info = block_info(addr, size);
    if (!in_call_) {
        // A watched access happened in the block before: the stop comes after it, as the
        // chip's data watchpoints stop a few instructions late.
        if (watch_hit_) {
            const DebugStop hit = *watch_hit_;
            watch_hit_.reset();
            debug_stop_at(addr, hit);
            request_stop(info.count);
            return;
        }
        if (stepping_ && (step_ran_ || addr != step_from_)) {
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

    if (!in_call_ && !stepping_ && idle_jumps_on_ && idle_visit(addr)) idle_jump();
    if (cycles_ >= limit_cycles_) {
        sync_time();
        if (board_.now() >= deadline_) {
            stop_at_ = addr;
            request_stop(info.count);
            return;
        }
    }
    if (dirty_ && !in_call_ && !stepping_ && try_take_interrupt(addr)) return;

    pending_ = info.count;
    per_exception_[static_cast<std::size_t>(board_.nvic.current())] += info.count;
    block_live_ = true;
    block_addr_ = addr;
    scan_addr_ = addr;
    scan_index_ = 0;
    scan_it_left_ = 0;
    block_done_ = 0;
    if (addr == watch_) ++watch_hits_;
    if (observer_) observer_(addr);
    if (info.masks) mask_sync_ = true;
    ++quiet_;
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
    if (!block_live_ || in_call_ || stop_requested_) return;
    const auto addr = static_cast<std::uint32_t>(address);
    bool in_it = false;
    const unsigned done = scan_block_to(addr, in_it);
    if (done == 0 || done > pending_ + block_done_) return;  // the block hook has seen to it
    // The instructions of this block before this one have run.
    const unsigned ran = done - block_done_;
    cycles_ += ran;
    instructions_ += ran;
    pending_ -= ran;
    block_done_ = done;
    if (cycles_ >= limit_cycles_) sync_time();
    // Inside an IT block the engine would not see a new PC; the IT bits in the xPSR catch
    // an IT block this block started inside of.
    if (!dirty_ || in_it) return;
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
    if (const auto next = board_.scheduler.next_time(); next && *next <= t) dirty_ = true;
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
    const auto span = static_cast<unsigned __int128>(target - epoch_time_) * hz_;
    limit_cycles_ = epoch_cycles_ + static_cast<std::uint64_t>((span + sec - 1) / sec);
}

void EmuCpu::after_mmio() {
    dirty_ = true;
    rebase_clock();
    update_limit();
}

// ---- Peripherals ----

std::uint64_t EmuCpu::on_mmio_read(std::uint32_t addr, unsigned size) {
    // Only record here: stopping or redirecting from a memory callback would re-execute
    // the block's accesses.
    sync_time();
    const std::uint32_t word = board_.bus.read(addr & ~3u);
    const unsigned shift = (addr & 3u) * 8;
    std::uint64_t v = word >> shift;
    if (size < 4) v &= (1ull << (size * 8)) - 1;
    read_hash_ = (read_hash_ ^ (std::uint64_t{addr} << 32 | v)) * 0x100000001B3ull;
    after_mmio();
    return v;
}

void EmuCpu::on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value) {
    sync_time();
    forget_idle();
    const auto v = static_cast<std::uint32_t>(value);
    if (size == 4) {
        board_.bus.write(addr, v);
    } else if (byte_storage(addr)) {
        const std::uint32_t word_addr = addr & ~3u;
        const unsigned shift = (addr & 3u) * 8;
        const std::uint32_t mask = ((size == 1) ? 0xFFu : 0xFFFFu) << shift;
        const std::uint32_t old = board_.bus.read(word_addr);
        board_.bus.write(word_addr, (old & ~mask) | ((v << shift) & mask));
    } else {
        board_.warn("emulator: " + std::string(size == 1 ? "byte" : "halfword") + " write of " +
                    hex(v) + " to " + hex(addr) +
                    ": only word writes reach this register (ignored)");
    }
    after_mmio();
}

std::uint64_t EmuCpu::on_sram_bitband_read(std::uint32_t offset) {
    const std::uint32_t byte = offset / 32;
    const unsigned bit = (offset % 32) / 4;
    return (ram_[byte] >> bit) & 1u;
}

void EmuCpu::on_sram_bitband_write(std::uint32_t offset, std::uint64_t value) {
    const std::uint32_t byte = offset / 32;
    const auto bit = static_cast<std::uint8_t>(1u << ((offset % 32) / 4));
    ram_[byte] = (value & 1u) ? (ram_[byte] | bit) : (ram_[byte] & ~bit);
}

bool EmuCpu::on_bad_memory(int type, std::uint64_t addr, int size) {
    const char* what = "access";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "read of unmapped";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "write to unmapped";
            break;
        case UC_MEM_FETCH_UNMAPPED:
            what = "fetch from unmapped";
            break;
        case UC_MEM_WRITE_PROT:
            what = "write to read-only";
            break;
        case UC_MEM_FETCH_PROT:
            what = "fetch from non-executable";
            break;
        default:
            break;
    }
    board_.warn("emulator: " + std::string(what) + " address " +
                hex(static_cast<std::uint32_t>(addr)) + " (" + std::to_string(size) +
                " bytes): bus fault");
    return false;  // ends the run; run_until() turns it into a HardFault
}

// ---- Exceptions ----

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

// ---- Idle detection ----

bool EmuCpu::idle_visit(std::uint32_t addr) {
    if (candidate_ == 0) {
        if (quiet_ < kQuietBlocks) return false;
        candidate_ = addr;
        candidate_seen_ = false;
        have_snapshot_ = false;
        candidate_age_ = 0;
        candidate_visits_ = 0;
        read_hash_ = 0;
    }
    if (addr != candidate_) {
        if (++candidate_age_ > kCandidateBlocks) candidate_ = 0;
        return false;
    }
    candidate_age_ = 0;
    // A block reached from several places never matches itself; try another.
    if (++candidate_visits_ > kCandidateVisits) {
        candidate_ = 0;
        return false;
    }
    static constexpr int kRegs[18] = {
        UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,   UC_ARM_REG_R3, UC_ARM_REG_R4,
        UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,   UC_ARM_REG_R8, UC_ARM_REG_R9,
        UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,  UC_ARM_REG_SP, UC_ARM_REG_LR,
        UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR};
    IdleRegs now;
    void* ptrs[18];
    for (int i = 0; i < 18; ++i) ptrs[i] = &now.r[static_cast<std::size_t>(i)];
    check(uc_reg_read_batch(uc_, const_cast<int*>(kRegs), ptrs, 18), "read registers");
    const std::uint64_t pass_hash = read_hash_;
    read_hash_ = 0;
    bool idle = false;
    if (candidate_seen_ && now == candidate_regs_ && pass_hash == candidate_hash_) {
        // The registers are equal, SP with them: the same stack part is live both times.
        const std::uint32_t sp = now.r[13];
        const std::uint32_t live =
            (sp >= kRamBase && sp - kRamBase < kRamSize) ? std::min(sp - kRamBase, kRamSize) : 0;
        const std::uint32_t low = std::min(static_ram_end_, live);
        const auto same = [&](std::uint32_t from, std::uint32_t to) {
            return std::memcmp(snapshot_.get() + from, ram_.get() + from, to - from) == 0;
        };
        if (have_snapshot_ && same(0, low) && same(live, kRamSize)) {
            idle = true;
        } else {
            std::memcpy(snapshot_.get(), ram_.get(), low);
            std::memcpy(snapshot_.get() + live, ram_.get() + live, kRamSize - live);
            have_snapshot_ = true;
        }
    } else {
        have_snapshot_ = false;
    }
    candidate_regs_ = now;
    candidate_hash_ = pass_hash;
    candidate_seen_ = true;
    return idle;
}

void EmuCpu::idle_jump() {
    sync_time();
    Time target = deadline_;
    bool event = false;
    if (const auto next = board_.scheduler.next_time(); next && *next <= target) {
        target = *next;
        event = true;
    }
    // Stopping for the caller changes nothing the loop sees: it is still idle on return.
    if (event) forget_idle();
    if (target <= board_.now()) return;
    board_.scheduler.advance_to(target);
    epoch_time_ = target;
    epoch_cycles_ = cycles_;
    ++idle_jumps_;
    dirty_ = true;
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
    instructions_ += pending_;
    pending_ = 0;
    return err;
}

void EmuCpu::resume_where_stopped() {
    if (stop_at_ != 0) set_reg(UC_ARM_REG_PC, stop_at_ | 1u);
    stop_at_ = 0;
}

void EmuCpu::request_stop(std::uint64_t block_count) {
    stop_requested_ = true;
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
    dirty_ = true;
    update_limit();
}

void EmuCpu::run_until(Time t) {
    if (debug_stopped()) return;
    deadline_ = t;
    if (time_at(cycles_) < board_.now()) {  // the board was moved on without the core
        epoch_time_ = board_.now();
        epoch_cycles_ = cycles_;
    }
    while (!halted() && !debug_stopped() && board_.now() < t) {
        rebase_clock();
        update_limit();
        stop_requested_ = false;
        const auto err = static_cast<uc_err>(run_engine());
        if (err != UC_ERR_OK) {
            fault(std::string("engine stopped: ") + uc_strerror(err));
            continue;
        }
        if (!stop_requested_ && !halted()) sleep_until_interrupt(t);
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

    in_call_ = true;
    call_done_ = false;
    const std::uint64_t start = instructions_;
    while (!call_done_ && !halted() && instructions_ - start < max_instructions) {
        deadline_ = board_.now() + 10 * ms;
        stop_requested_ = false;
        update_limit();
        const auto err = static_cast<uc_err>(run_engine());
        if (err != UC_ERR_OK) {
            in_call_ = false;
            throw std::runtime_error(std::string("call: engine stopped: ") + uc_strerror(err));
        }
        sync_time();
    }
    in_call_ = false;
    const std::uint64_t used = instructions_ - start;
    const std::uint32_t result = reg(UC_ARM_REG_R0);
    for (std::size_t i = 0; i < std::size(kSaved); ++i) set_reg(kSaved[i], saved[i]);
    set_reg(UC_ARM_REG_XPSR_NZCVQG, saved_xpsr);
    refresh_mode();
    forget_idle();
    dirty_ = true;
    if (!call_done_) {
        throw std::runtime_error(halted() ? "call: trapped in " + trap_->handler
                                          : "call: no return within the instruction limit");
    }
    if (instructions != nullptr) *instructions = used;
    return result;
}

// ---- Debugging ----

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
    instructions_ += ran;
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
    if (in_call_ || stop_requested_ || stepping_ || !block_live_) return;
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
    if (!stepping_ || stop_requested_ || !block_live_) return;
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
    if (in_call_ || watch_hit_) return;
    const auto addr = static_cast<std::uint32_t>(address);
    const std::uint32_t end = addr + static_cast<std::uint32_t>(size);
    for (const Watchpoint& w : watchpoints_) {
        const bool kind = w.kind == WatchKind::kAccess || (w.kind == WatchKind::kWrite) == write;
        if (!kind || end <= w.addr || addr >= w.addr + w.len) continue;
        watch_hit_ = DebugStop{DebugStop::kWatchpoint, std::max(addr, w.addr), w.kind};
        return;
    }
}

// The instruction after a watched access: the stop comes here, as the chip's data
// watchpoint halts the core once the accessing instruction has completed. (A memory hook
// cannot stop the engine itself: it would run the block's start again.)
void EmuCpu::on_watch_code(std::uint64_t address) {
    if (!watch_hit_ || in_call_ || stop_requested_ || !block_live_) return;
    const auto addr = static_cast<std::uint32_t>(address);
    if (!cut_block_at(addr)) return;
    const DebugStop hit = *watch_hit_;
    watch_hit_.reset();
    sync_time();
    debug_stop_at(addr, hit);
    request_stop();
}

void EmuCpu::restart(bool hold, bool keep_ram) {
    if (uc_ != nullptr) uc_close(uc_);
    uc_ = nullptr;
    if (!keep_ram) std::memset(ram_.get(), 0, kRamSize);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    other_blocks_.clear();
    cycles_ += pending_;
    instructions_ += pending_;
    pending_ = 0;
    dirty_ = true;
    mask_sync_ = false;
    stop_requested_ = false;
    stop_count_ = 0;
    in_call_ = false;
    call_done_ = false;
    last_block_ = 0;
    started_ = false;
    stop_at_ = 0;
    block_live_ = false;
    block_done_ = 0;
    trap_.reset();
    debug_stop_ = DebugStop{};
    breakpoints_.clear();
    watchpoints_.clear();
    watch_hit_.reset();
    watch_code_hook_ = 0;
    skip_breakpoint_ = 1;
    stepping_ = false;
    forget_idle();
    have_snapshot_ = false;
    open_engine();
    reset();
    epoch_cycles_ = cycles_;
    if (hold) debug_halt();
}

void EmuCpu::debug_halt() {
    if (!debug_stopped()) debug_stop_ = DebugStop{DebugStop::kHalt, 0, WatchKind::kWrite};
}

void EmuCpu::debug_resume() {
    debug_stop_ = DebugStop{};
    watch_hit_.reset();
    skip_breakpoint_ = reg(UC_ARM_REG_PC) & ~1u;
}

void EmuCpu::debug_step() {
    debug_stop_ = DebugStop{};
    watch_hit_.reset();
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
    stepping_ = true;
    step_ran_ = false;
    step_from_ = pc;
    skip_breakpoint_ = pc;
    deadline_ = board_.now() + 1 * sec;
    while (!debug_stopped() && !halted()) {
        rebase_clock();
        update_limit();
        stop_requested_ = false;
        const auto err = static_cast<uc_err>(run_engine());
        if (err != UC_ERR_OK) {
            fault(std::string("engine stopped: ") +
                  uc_strerror(err));  // the step ends in HardFault
            break;
        }
        if (!stop_requested_) break;  // WFI: the step ran it
        sync_time();
    }
    sync_time();
    stepping_ = false;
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
    forget_translations(addr, addr + 2);
    return true;
}

bool EmuCpu::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    const auto it = breakpoints_.find(addr);
    if (it == breakpoints_.end()) return false;
    check(uc_hook_del(uc_, it->second), "remove a breakpoint hook");
    breakpoints_.erase(it);
    forget_translations(addr, addr + 2);
    return true;
}

bool EmuCpu::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (len == 0 || addr < kRamBase || addr - kRamBase >= kRamSize ||
        len > kRamSize - (addr - kRamBase)) {
        return false;
    }
    for (const Watchpoint& w : watchpoints_) {
        if (w.addr == addr && w.len == len && w.kind == kind) return false;
    }
    int type = UC_HOOK_MEM_WRITE;
    if (kind == WatchKind::kRead) type = UC_HOOK_MEM_READ;
    if (kind == WatchKind::kAccess) type = UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    // The engine matches the access's first byte: a word access may start 3 bytes lower.
    const std::uint32_t begin = std::max(kRamBase, addr - 3);
    uc_hook h;
    check(uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(watch_cb), this, std::uint64_t{begin},
                      std::uint64_t{addr} + len - 1),
          "watchpoint hook");
    watchpoints_.push_back(Watchpoint{addr, len, kind, h});
    if (watch_code_hook_ == 0) {
        uc_hook c;
        check(uc_hook_add(uc_, &c, UC_HOOK_CODE, reinterpret_cast<void*>(watch_code_cb), this,
                          std::uint64_t{kFlashBase}, std::uint64_t{kFlashBase} + kFlashSize - 1),
              "watchpoint code hook");
        watch_code_hook_ = c;
    }
    // Code translated before has neither hook in it.
    check(uc_ctl_flush_tlb(uc_), "flush translated code");
    return true;
}

bool EmuCpu::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    for (auto it = watchpoints_.begin(); it != watchpoints_.end(); ++it) {
        if (it->addr != addr || it->len != len || it->kind != kind) continue;
        check(uc_hook_del(uc_, it->hook), "remove a watchpoint hook");
        watchpoints_.erase(it);
        if (watchpoints_.empty() && watch_code_hook_ != 0) {
            check(uc_hook_del(uc_, watch_code_hook_), "remove the watchpoint code hook");
            watch_code_hook_ = 0;
        }
        check(uc_ctl_flush_tlb(uc_), "flush translated code");
        return true;
    }
    return false;
}

void EmuCpu::clear_debug_points() {
    while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.begin()->first);
    while (!watchpoints_.empty()) {
        const Watchpoint w = watchpoints_.back();
        remove_watchpoint(w.addr, w.len, w.kind);
    }
    watch_hit_.reset();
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
    dirty_ = true;
    forget_idle();
}

namespace {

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

}  // namespace sim
