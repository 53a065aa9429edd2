// Runs the chip image (firmware.elf) under the Unicorn engine, on the same board as the
// native CPU.
//
// The engine runs a genuine Cortex-M4 model (Thumb only, no MCLASS mode, which would give an
// M33). It knows nothing of the NVIC: exception entry, return and tail-chaining are done
// here, against board.nvic, with the Cortex-M4 frame layout. Instructions are counted per
// translated block (each block's Thumb halfwords decoded once); one instruction is one
// core clock at the HCLK the RCC model reports. Board events fire as that time passes and
// interrupts are taken at block starts, so they land between any two blocks of the image;
// inside functions chosen with interrupt_between_instructions_in(), before any instruction
// outside an IT block.
//
// Idle polling is detected, not assumed: when the code comes back to the same block with
// the same registers, the same RAM and the same peripheral reads as on its previous visit,
// with no peripheral write and no exception in between, nothing can change before the
// board's next event, and time jumps there. "The same RAM" is the static data with the
// heap reserve (_ebss + _Min_Heap_Size) and the live stack; memory between the two is free
// memory or dead stack, unless the image names no _ebss, when all of RAM is compared.
//
// Faults behave as the chip's: a bus error on a load, a store, a fetch, the stacking of an
// exception frame or a vector read, an undefined instruction, a BKPT with no debugger, a
// branch to a bad EXC_RETURN, each sets the fault status registers (SCB's CFSR, HFSR,
// BFAR) and escalates to HardFault; a stacking error still enters the handler, its frame
// lost. A fault inside HardFault or NMI, or an unreadable or non-Thumb HardFault vector, is
// a lockup: the core stops for good (a trap "a lockup at ADDRESS") until a reset. With a
// debugger attached, a fault halts the core at the HardFault handler's first instruction
// (as the chip's vector catch on HardFault) and a lockup halts it where it locked: a kFault
// stop. The engine's own errors never escape run_until().
//
// Not modelled: exception entry/return latency (0 clocks), lazy FP stacking (the FP frame
// is written eagerly), BASEPRI_MAX, FAULTMASK, MPU, configurable fault handlers (every fault
// escalates to HardFault, whatever SHCSR enables), the pc a data fault stacks (the start of
// its block, where the engine left it), the debug monitor exception, flash programming,
// WFE/SEV (WFE is a no-op in the engine).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "board.hpp"
#include "cpu_common.hpp"
#include "elf_image.hpp"
#include "store_path.hpp"

struct uc_struct;

namespace sim {

class EmuCpu : public RunsUntilTrue<EmuCpu> {
  public:
    static constexpr std::uint32_t kFlashBase = 0x08000000;
    static constexpr std::uint32_t kFlashSize = 512 * 1024;
    static constexpr std::uint32_t kRamBase = 0x20000000;
    static constexpr std::uint32_t kRamSize = 128 * 1024;

    EmuCpu(Board& board, const std::string& elf_path);
    EmuCpu(Board& board, const ElfImage& image);
    ~EmuCpu();
    EmuCpu(const EmuCpu&) = delete;
    EmuCpu& operator=(const EmuCpu&) = delete;

    Board& board() { return board_; }
    // "Cortex-M4": the model the engine reported after opening.
    const std::string& cpu_model() const { return model_name_; }

    // Runs the image until board time now + d (or t). A halted core leaves the time to the
    // board: events still fire, nothing executes.
    void run_for(Time d) { run_until(board_.now() + d); }
    void run_until(Time t);
    bool halted() const { return trap_.has_value(); }
    const std::optional<Trapped>& trap() const { return trap_; }

    std::uint64_t instructions() const { return cycles_; }  // one clock each
    std::uint64_t idle_jumps() const { return idle_jumps_; }
    std::uint64_t exceptions_taken() const { return exceptions_; }
    // Instructions executed with `exception` innermost (0: thread mode).
    std::uint64_t instructions_in(int exception) const {
        return per_exception_[static_cast<std::size_t>(exception)];
    }
    // Counts the blocks that start at `addr` (one address at a time), for benches.
    void watch(std::uint32_t addr) {
        watch_ = addr & ~1u;
        watch_hits_ = 0;
        refresh_followed();
    }
    std::uint64_t watch_hits() const { return watch_hits_; }
    // Off: polling runs instruction by instruction like any other code (for measurements).
    void set_idle_jumps(bool on) { idle_jumps_on_ = on; }
    // Called with the address of every block that starts to run, in thread mode or in a
    // handler, after any exception entry it caused (benches follow passes and masks).
    void set_block_observer(std::function<void(std::uint32_t)> fn) {
        observer_ = std::move(fn);
        refresh_followed();
    }
    // PRIMASK and BASEPRI (masked to the implemented bits) as the running block sees them.
    bool primask() const { return primask_; }
    std::uint32_t basepri() const { return basepri_; }

    // Calls the function at `addr` (bit 0 is set for you) per the AAPCS with up to four
    // word arguments, on the current stack, with interrupts held off, and returns R0. The
    // core's state is restored afterwards. Throws if it does not return within
    // `max_instructions` or the core traps. `*instructions`, when given, gets the count.
    std::uint32_t call(std::uint32_t addr, std::initializer_list<std::uint32_t> args,
                       std::uint64_t* instructions = nullptr,
                       std::uint64_t max_instructions = 10'000'000);

    // Address of a symbol of the image (Thumb bit included for functions), or throws. A
    // C++ function is found by its plain name too (`Blk_LED_Stat_with_Init`).
    std::uint32_t symbol(const std::string& name) const;

    // Inside these functions (symbols, found as symbol() finds them) a pending interrupt is
    // taken before any instruction, not only at block starts, so that a race window inside
    // one block can be hit. Costs a callback per instruction there. Only before the first
    // run: the engine sees new hooks in code it has not translated yet. Throws for a name
    // that is no function of the image.
    void interrupt_between_instructions_in(const std::vector<std::string>& functions);
    // Exceptions entered inside a block, before one of its instructions other than its first.
    std::uint64_t mid_block_entries() const { return mid_block_entries_; }
    // Told of every exception entry (not of tail-chaining): the exception's number and the
    // address the interrupted code resumes at. Races count where their interrupts landed.
    using EntryObserver = std::function<void(int exception, std::uint32_t return_addr)>;
    void on_exception_entry(EntryObserver fn) { entry_observer_ = std::move(fn); }

    // Memory as the core sees it (flash, RAM; not peripherals).
    std::uint32_t read_word(std::uint32_t addr);
    void read_memory(std::uint32_t addr, void* out, std::size_t n);
    void write_memory(std::uint32_t addr, const void* in, std::size_t n);

    // Core registers by the engine's UC_ARM_REG_* number.
    std::uint32_t reg(int id);
    void set_reg(int id, std::uint32_t v);

    // ---- Debugging: what the chip's debug port gives a debugger ----
    // A debug stop ends run_until() at the board time it happens; until it is cleared,
    // run_until() returns at once and board time stands still.
    enum class WatchKind { kWrite, kRead, kAccess };
    struct DebugStop {
        enum Why { kNone, kHalt, kStep, kBreakpoint, kWatchpoint, kBkpt, kFault } why = kNone;
        std::uint32_t addr = 0;  // a watchpoint's: the address accessed; a BKPT's: its own
        WatchKind watch = WatchKind::kWrite;
    };
    const DebugStop& debug_stop() const { return debug_stop_; }
    bool debug_stopped() const { return debug_stop_.why != DebugStop::kNone; }
    // A debugger has enabled halting debug (DHCSR.C_DEBUGEN): a BKPT instruction in the
    // image then stops the core at it (a kBkpt stop) instead of escalating to HardFault, as
    // it does with no debugger. Kept across restart().
    void set_debugger_attached(bool on) { debugger_ = on; }
    bool debugger_attached() const { return debugger_; }
    // Holds the core between two blocks (what a debugger's halt request does).
    void debug_halt();
    // Lets the core run on from where it stopped. A breakpoint at that very instruction
    // does not stop it again before it has run.
    void debug_resume();
    // Runs one instruction, with interrupts held off (as a debugger's step with
    // C_MASKINTS), and stops before the next: a step stop.
    void debug_step();

    // The core from reset, in place: the engine opened afresh on the same image,
    // registers, breakpoints, watchpoints and per-instruction interrupt points gone, the
    // core held for the debugger if `hold`. RAM keeps its content with `keep_ram`, as the
    // chip's SRAM does through a system reset; otherwise it is cleared. The board is the
    // caller's.
    void restart(bool hold, bool keep_ram = false);

    // Breakpoints on instruction addresses, watchpoints on byte ranges of RAM. False for
    // one that is already there (add) or not there (remove), or a range outside RAM.
    bool add_breakpoint(std::uint32_t addr);
    bool remove_breakpoint(std::uint32_t addr);
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    void clear_debug_points();

    // Registers as a debugger numbers them: r0-r12, sp, lr, pc, xpsr, d0-d15, fpscr, msp,
    // psp, primask, basepri, faultmask, control. Writes keep the harness's view of the
    // mask registers and the engine's handler mode in step.
    enum DebugReg : int {
        kDbgR0 = 0,
        kDbgSp = 13,
        kDbgLr = 14,
        kDbgPc = 15,
        kDbgXpsr = 16,
        kDbgD0 = 17,
        kDbgFpscr = 33,
        kDbgMsp = 34,
        kDbgPsp = 35,
        kDbgPrimask = 36,
        kDbgBasepri = 37,
        kDbgFaultmask = 38,
        kDbgControl = 39,
        kDbgRegs = 40,
    };
    static unsigned debug_reg_size(int r) { return (r >= kDbgD0 && r < kDbgFpscr) ? 8 : 4; }
    std::uint64_t debug_reg(int r);
    void set_debug_reg(int r, std::uint64_t v);

    // Memory as the debug port sees it: flash, RAM and its bit-band alias directly,
    // peripherals and the core's private registers through the board's models, with their
    // read effects (reading USART2's DR takes the byte, as on the chip). Peripheral
    // registers take whole aligned words only. False where nothing answers.
    bool debug_read(std::uint32_t addr, std::uint8_t* out, std::size_t n);
    bool debug_write(std::uint32_t addr, const std::uint8_t* in, std::size_t n);

    // The engine's callbacks; public only so the C trampolines can reach them.
    void on_block(std::uint64_t addr, std::uint32_t size);
    void on_code(std::uint64_t addr);
    void on_interrupt(std::uint32_t intno);
    std::uint64_t on_mmio_read(std::uint32_t addr, unsigned size);
    void on_mmio_write(std::uint32_t addr, unsigned size, std::uint64_t value);
    std::uint64_t on_sram_bitband_read(std::uint32_t offset);
    void on_sram_bitband_write(std::uint32_t offset, std::uint64_t value);
    bool on_bad_memory(int type, std::uint64_t addr, int size);
    void on_breakpoint(std::uint64_t addr);
    void on_step_code(std::uint64_t addr);
    void on_watch(bool write, std::uint64_t addr, int size);
    std::uint64_t on_watched_read(std::uint32_t addr, unsigned size);
    void on_watched_write(std::uint32_t addr, unsigned size, std::uint64_t value);
    void on_watch_code(std::uint64_t addr);
    void on_pc_code(std::uint64_t addr);

    // Whether guest stores to RAM take the engine's fast path (store_path.hpp).
    const RamStores& ram_stores() const { return *ram_stores_; }

  private:
    struct BlockInfo {
        std::uint32_t size = 0;  // 0: not decoded yet
        std::uint16_t count = 0;
        bool masks = false;  // ends in CPS or MSR: PRIMASK/BASEPRI may have changed
        bool plain = false;  // neither that nor in a trap loop: the block hook's short way
        std::int16_t trap = -1;
        std::uint32_t short_size = ~0u;  // `size` where plain: one compare for the short way
    };
    // What sends a block start past the block hook's short way, in one word: the core
    // asked to stop, step or call, an exception or mask to see to, a debugger's stop to
    // make, or someone following the blocks instruction by instruction.
    struct Gate {
        bool stop_requested = false;
        bool mask_sync = false;
        bool in_call = false;
        bool stepping = false;
        bool dirty = true;        // something may have pended or unmasked an exception
        bool fault_stop = false;  // a fault entered HardFault: the debugger's stop at its start
        bool watch_hit = false;   // watch_hit_ holds a stop
        bool followed = false;    // see refresh_followed()
        bool any() const {
            std::uint64_t v;
            static_assert(sizeof(Gate) == sizeof v);
            std::memcpy(&v, this, sizeof v);
            return v != 0;
        }
    };
    struct IdleRegs {
        std::array<std::uint32_t, 18> r{};
        bool operator==(const IdleRegs&) const = default;
    };

    void open_engine();
    // Blocks are followed (each start takes the full way, which keeps what the
    // per-instruction hooks need) while there are breakpoints, watchpoints, instruction
    // hooks for interrupts, a block observer or a watched address.
    void refresh_followed();
    // The count of the exception now innermost, which the short way adds to.
    void track_exception() {
        exception_count_ = &per_exception_[static_cast<std::size_t>(board_.nvic.current())];
    }
    void set_watch_hit(std::optional<DebugStop> hit) {
        watch_hit_ = hit;
        gate_.watch_hit = hit.has_value();
    }
    // While the board's register accesses are listened to, an instruction hook keeps the
    // address of the running instruction, so that each access names the one that made it.
    void follow_pc();
    void load(const ElfImage& image);
    void reset();
    const BlockInfo& block_info(std::uint32_t addr, std::uint32_t size);
    // The block hook past its common case (on_block), and what both do to start a block.
    void on_block_full(std::uint32_t addr, std::uint32_t size);
    void start_block(std::uint32_t addr, std::uint16_t count);
    const ElfImage::Symbol* find_symbol(const std::string& name) const;
    // Instructions of the running block before `addr`, and whether `addr` lies in an IT
    // block that started in this block.
    unsigned scan_block_to(std::uint32_t addr, bool& in_it);
    BlockInfo decode(std::uint32_t addr, std::uint32_t size);

    // Time.
    Time time_at(std::uint64_t cycles) const;
    void sync_time();
    void update_limit();
    void after_mmio();
    void rebase_clock();

    // Exceptions.
    bool try_take_interrupt(std::uint32_t return_addr);
    int takeable() const;
    void enter_exception(int exception, std::uint32_t return_addr);
    void exception_return(std::uint32_t exc_return);
    // A synchronous fault: `cfsr` bits recorded with HFSR.FORCED (and `address` in BFAR
    // with a bus error on data), then HardFault, or a lockup when the core cannot take it.
    void fault(const std::string& why, std::uint32_t cfsr = 0,
               std::optional<std::uint32_t> address = std::nullopt);
    // The engine stopped with `err`: the fault it stands for.
    void engine_fault(int err);
    void lockup(std::uint32_t pc, const std::string& why);
    // The handler of `exception` as the core reads its vector, or nullopt (with `why`) when
    // the read fails or the address is no Thumb one.
    std::optional<std::uint32_t> handler_of(int exception, std::string& why);
    // The core's own accesses (stacking, vectors): false where the bus would fault.
    bool core_read(std::uint32_t addr, void* out, std::size_t n);
    bool core_write(std::uint32_t addr, const void* in, std::size_t n);
    void sync_mask();
    void refresh_mode();
    std::uint32_t vector(int exception);

    // Idle detection.
    bool idle_visit(std::uint32_t addr);
    void idle_jump();
    // Idle detection's part at a block start that is no visit of the candidate: the
    // candidate ages (and is given up when too old). False when the block is a visit, or
    // when a new candidate is to be chosen: then idle_visit() has work to do.
    bool idle_pass_by(std::uint32_t addr) {
        if (candidate_ == 0) return quiet_ < kQuietBlocks;
        if (addr == candidate_) return false;
        if (++candidate_age_ > kCandidateBlocks) candidate_ = 0;
        return true;
    }
    void forget_idle() {
        candidate_ = 0;
        quiet_ = 0;
    }

    void halt(const std::string& handler);
    // `block_count`: the block the stop is asked at, should the engine run it anyway.
    void request_stop(std::uint64_t block_count = 0);
    // One pass of the engine from the current PC, its last block counted.
    int run_engine();  // the engine's uc_err
    void resume_where_stopped();
    void sleep_until_interrupt(Time t);

    // Instructions of the running block before `addr` are counted as run, the rest as not
    // run: the block ends at `addr`. False when no live block holds `addr`.
    bool cut_block_at(std::uint32_t addr);
    void debug_stop_at(std::uint32_t addr, DebugStop stop);
    void forget_translations(std::uint32_t begin, std::uint32_t end);
    bool debug_bus_read(std::uint32_t addr, std::uint8_t* out, std::size_t n);
    bool debug_bus_write(std::uint32_t addr, const std::uint8_t* in, std::size_t n);

    Board& board_;
    uc_struct* uc_ = nullptr;
    std::unique_ptr<RamStores> ram_stores_;
    std::string model_name_;
    std::unique_ptr<std::uint8_t[]> flash_;
    std::unique_ptr<std::uint8_t[]> ram_;
    std::uint8_t sentinel_[16384] = {};  // one engine page

    std::vector<BlockInfo> flash_blocks_;
    std::unordered_map<std::uint32_t, BlockInfo> other_blocks_;
    struct TrapRange {
        std::uint32_t begin, end;
        std::string name;
    };
    std::vector<TrapRange> trap_ranges_;
    std::vector<ElfImage::Symbol> symbols_;

    // Clock: board time is epoch_time_ + (cycles_ - epoch_cycles_) periods of hz_.
    std::uint64_t cycles_ = 0;
    std::uint64_t pending_ = 0;  // the block being executed, counted when the next starts
    std::uint64_t epoch_cycles_ = 0;
    Time epoch_time_ = 0;
    std::uint64_t hz_ = 1;
    std::uint64_t limit_cycles_ = 0;  // next event or deadline
    Time deadline_ = 0;

    std::uint64_t idle_jumps_ = 0;
    std::uint64_t exceptions_ = 0;
    std::array<std::uint64_t, Nvic::kExceptions> per_exception_{};
    std::uint64_t* exception_count_ = &per_exception_[0];
    Gate gate_;
    std::uint32_t watch_ = 1;  // odd: never a block address
    std::uint64_t watch_hits_ = 0;
    bool idle_jumps_on_ = true;
    std::function<void(std::uint32_t)> observer_;

    bool primask_ = false;
    std::uint32_t basepri_ = 0;
    std::uint64_t stop_count_ = 0;
    bool call_done_ = false;
    std::uint32_t last_block_ = 0;
    bool started_ = false;       // the engine has run: no more hooks
    std::uint32_t stop_at_ = 0;  // the block a stop was asked at, when one was

    // The running block, as far as the per-instruction hooks have followed it.
    bool block_live_ = false;  // its instructions run (none of it was cut off at its start)
    std::uint32_t block_addr_ = 0;
    std::uint64_t pc_hook_ = 0;
    std::uint32_t access_pc_ = 0;
    std::uint32_t scan_addr_ = 0;
    unsigned scan_index_ = 0;
    unsigned scan_it_left_ = 0;
    unsigned block_done_ = 0;  // of its instructions, those already counted
    std::uint64_t mid_block_entries_ = 0;
    EntryObserver entry_observer_;
    std::optional<Trapped> trap_;
    // The access the engine refused last (on_bad_memory), for the fault it stands for.
    struct BadAccess {
        int type;
        std::uint32_t addr;
    };
    std::optional<BadAccess> bad_access_;

    // Debugging.
    DebugStop debug_stop_;
    std::unordered_map<std::uint32_t, std::uint64_t> breakpoints_;  // address -> hook
    struct Watchpoint {
        std::uint32_t addr, len;
        WatchKind kind;
    };
    std::vector<Watchpoint> watchpoints_;
    // A RAM page holding a watched range, mapped as callbacks over the same bytes.
    struct WatchedPage {
        EmuCpu* cpu;
        std::uint32_t base;
    };
    std::unordered_map<std::uint32_t, std::unique_ptr<WatchedPage>> watched_pages_;
    void map_watched_pages();
    std::optional<DebugStop>
        watch_hit_;  // seen by a watched page, acted on before the next instruction
    std::uint64_t watch_code_hook_ = 0;  // a hook on every instruction while a watchpoint is set
    bool code_hooks_ = false;            // interrupt_between_instructions_in() added some
    std::uint32_t skip_breakpoint_ = 1;  // odd: none
    bool debugger_ = false;
    bool step_ran_ = false;
    std::uint32_t step_from_ = 0;

    // Idle detection state.
    static constexpr unsigned kQuietBlocks = 8;
    static constexpr unsigned kCandidateBlocks = 4096;
    static constexpr unsigned kCandidateVisits = 16;
    unsigned quiet_ = 0;
    unsigned candidate_visits_ = 0;
    unsigned candidate_age_ = 0;
    std::uint32_t candidate_ = 0;
    bool candidate_seen_ = false;
    bool candidate_whole_ = false;  // candidate_regs_ holds every register, not only a few
    IdleRegs candidate_regs_;
    std::uint64_t read_hash_ = 0;
    std::uint64_t candidate_hash_ = 0;
    bool have_snapshot_ = false;
    std::unique_ptr<std::uint8_t[]> snapshot_;
    std::uint32_t static_ram_end_ = kRamSize;  // offset: below it, static data and heap
};

}  // namespace sim
