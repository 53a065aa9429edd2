// The engine binding: opening the engine on a Cortex-M4, the memory map (flash and its boot
// alias, RAM, the peripherals and the core's private registers behind callbacks), the
// image, registers and memory as the harness sees them, and reset.
#include "emu_core.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

using namespace emu_core;

namespace {

// Sub-word stores the core region can take exactly: plain byte storage, no side effects.
bool byte_storage(std::uint32_t addr) {
    return (addr >= 0xE000E400 && addr < 0xE000E4F0) ||  // NVIC IPR
           (addr >= 0xE000ED18 && addr < 0xE000ED24);    // SCB SHPR1..3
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
    return static_cast<EmuCpu*>(cpu)->on_mmio_read(kScsPageBase + static_cast<std::uint32_t>(off),
                                                   size);
}
void scs_write(uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* cpu) {
    static_cast<EmuCpu*>(cpu)->on_mmio_write(kScsPageBase + static_cast<std::uint32_t>(off), size,
                                             v);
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
    board_.bus.set_pc_source([this] { return pc_hook_ != 0 ? access_pc_ : 0; });
}

EmuCpu::~EmuCpu() {
    board_.bus.set_pc_source({});
    if (uc_ != nullptr) uc_close(uc_);
}

void EmuCpu::open_engine() {
    ram_stores_.reset();
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    ram_stores_ = std::make_unique<RamStores>(uc_, kRamBase, kRamSize);
    // Thumb alone plus an explicit model gives a real M4; UC_MODE_MCLASS would give an M33.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
    // 16 KiB pages, not the engine's 1 KiB: the engine chains a block straight to its
    // successor only within one page and looks every other branch target up (some 100
    // host instructions each), so on pages as large as the image's code every direct
    // branch is chained and only returns and other indirect branches are looked up. 2.0.1
    // sets twice the size asked for; every mapping here is 16 KiB-aligned, so an engine
    // that does not still runs, on 8 KiB pages.
    check(uc_ctl_set_page_size(uc_, 8192), "set the page size");
    // Flash and RAM on TLB entries of their own (store_path.hpp): the firmware's loads of
    // constants from flash and of variables from RAM would otherwise evict each other.
    ram_stores_->keep_apart(kFlashBase, kFlashSize);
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
    // The sentinel holds `b .`, so a stray jump there spins instead of running off; the
    // rest of its page is UDF, so a jump anywhere else in it faults at once.
    for (std::size_t i = 0; i < sizeof sentinel_; i += 2) {
        sentinel_[i] = 0xFE;
        sentinel_[i + 1] = i == 0 ? 0xE7 : 0xDE;
    }
    check(uc_mem_map_ptr(uc_, kSentinel, sizeof sentinel_, rx, sentinel_), "map sentinel");
    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSize, periph_read, this, periph_write, this),
          "map peripherals");
    check(uc_mmio_map(uc_, kSramAliasBase, kSramAliasSize, sram_bb_read, this, sram_bb_write, this),
          "map the SRAM bit-band alias");
    // The system control space on the whole page around it: an access beside it reaches
    // the board, which warns of nothing there, as in a gap of the peripheral space.
    check(uc_mmio_map(uc_, kScsPageBase, kScsPageSize, scs_read, this, scs_write, this),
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
        code_hooks_ = true;
        refresh_followed();
        uc_hook h;
        // The engine's range is inclusive at both ends.
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(code_cb), this, begin,
                          begin + s->size - 1),
              "code hook");
    }
}

void EmuCpu::refresh_followed() {
    const bool on = !breakpoints_.empty() || watch_code_hook_ != 0 || code_hooks_ ||
                    static_cast<bool>(observer_) || watch_ != 1;
    // Until the next block start, what is known of the running block is stale.
    if (on && !gate_.followed) block_live_ = false;
    gate_.followed = on;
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
    bad_access_ = BadAccess{type, static_cast<std::uint32_t>(addr)};
    board_.warn("emulator: " + std::string(what) + " address " +
                hex(static_cast<std::uint32_t>(addr)) + " (" + std::to_string(size) +
                " bytes): bus fault");
    return false;  // ends the run; run_until() turns it into a HardFault
}

void EmuCpu::restart(bool hold, bool keep_ram) {
    if (uc_ != nullptr) uc_close(uc_);
    uc_ = nullptr;
    if (!keep_ram) std::memset(ram_.get(), 0, kRamSize);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    other_blocks_.clear();
    cycles_ += pending_;
    pending_ = 0;
    gate_.dirty = true;
    gate_.mask_sync = false;
    gate_.stop_requested = false;
    stop_count_ = 0;
    gate_.in_call = false;
    call_done_ = false;
    last_block_ = 0;
    started_ = false;
    stop_at_ = 0;
    block_live_ = false;
    block_done_ = 0;
    trap_.reset();
    bad_access_.reset();
    gate_.fault_stop = false;
    debug_stop_ = DebugStop{};
    breakpoints_.clear();
    watchpoints_.clear();
    set_watch_hit(std::nullopt);
    watched_pages_.clear();  // the new engine maps RAM whole
    watch_code_hook_ = 0;
    pc_hook_ = 0;
    code_hooks_ = false;
    refresh_followed();
    track_exception();
    skip_breakpoint_ = 1;
    gate_.stepping = false;
    forget_idle();
    have_snapshot_ = false;
    open_engine();
    reset();
    epoch_cycles_ = cycles_;
    if (hold) debug_halt();
}

namespace emu_core {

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

}  // namespace emu_core

}  // namespace sim
