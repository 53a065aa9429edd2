// Guest stores to RAM on the engine's fast path, where that is exact.
//
// The engine (Unicorn 2.0.1) keeps no dirty-memory bitmap, so it marks every writable RAM
// page "not dirty" in its TLB for good: each guest store to RAM then leaves the generated
// code for a helper that looks for translated code to invalidate in the page (allocating
// and freeing a page collection as it goes), about 25 M stores per host second against
// several hundred for loads. That check matters only for a page holding translated code.
//
// RamStores clears the mark on the TLB entries of the engine's RAM as the engine fills
// them, as long as the engine has never translated code in RAM. The first time it does
// (the engine announces a page newly holding code while translating a block in RAM, or at
// an address it does not say), RamStores flushes the TLB before that block runs and stops
// clearing marks for good: from then on every store to RAM takes the engine's own checks
// again, and self-modifying code in RAM behaves exactly as without it. With an engine of
// another version, or a library lacking the functions involved, nothing is changed.
//
// The same engine also gets a data TLB wide enough for the chip's map (keep_apart()). Its
// TLB is direct-mapped by page number and starts at 256 entries; it doubles only at a
// flush, and only when more than 70 % of it was in use, which firmware touching a few
// dozen pages never comes near. So flash page k (0x0800k000) and RAM page k (0x2000k000)
// share an entry, and code that loads constants from one and variables from the other
// misses on every other load (the victim TLB, the load helper and the region lookup,
// some 290 host instructions each). keep_apart() has the TLB grown by the engine's own
// rule: at the first fill of each translation regime outside translation, pages are
// entered until more than 70 % of the TLB is in use and that regime flushed, until it is
// large enough that the two regions fall on entries of their own. A later flush by the
// engine may shrink it again (its rule for a TLB little used); that costs speed, nothing
// else, and RamStores grows it again after the flushes it makes itself.
//
// It works by defining, in the executable, internal functions of libunicorn.so that the
// library calls through its PLT (tlb_set_page_with_attrs_arm, tb_gen_code_arm and
// tlb_protect_code_arm); each forwards to the library's own through dlsym(RTLD_NEXT).
#pragma once

#include <cstdint>
#include <string>

struct uc_struct;

namespace sim {

class RamStores {
  public:
    // Registers an open engine whose RAM is [base, base + size). Must outlive no engine:
    // destroy it before or right after uc_close.
    RamStores(uc_struct* uc, std::uint32_t base, std::uint32_t size);
    ~RamStores();
    RamStores(const RamStores&) = delete;
    RamStores& operator=(const RamStores&) = delete;

    // Stores to RAM go the fast way from the next TLB fill on.
    bool fast() const { return fast_; }
    // The engine has called in since registration (it translated a block): the functions
    // are interposed in this executable.
    bool engaged() const { return cpu_ != nullptr; }
    // Why stores take the engine's own checks, when they do.
    const std::string& why_not() const { return why_not_; }

    // Call once the page size is set: the RAM and [base, base + size) are to fall on
    // different TLB entries (see above). Nothing is changed where the store path is not
    // available (another engine version).
    void keep_apart(std::uint32_t base, std::uint32_t size);
    // The TLB size keep_apart() asks for (0: none), and the number of translation regimes
    // grown to it so far.
    std::uint32_t tlb_entries_wanted() const { return tlb_wanted_; }
    unsigned tlb_regimes_grown() const;

    // For the interposed functions; not for callers.
    struct Access;

  private:
    void go_slow(std::string why);

    uc_struct* uc_;
    std::uint32_t base_, size_;
    void* cpu_ = nullptr;  // the engine's CPU, learnt at its first translation
    bool fast_ = false;
    std::uint32_t page_ = 0;        // the engine's page size, when keep_apart() was called
    std::uint32_t tlb_wanted_ = 0;  // entries keep_apart() asks for; 0: leave the TLB alone
    std::uint32_t tlb_grown_ = 0;   // a bit per translation regime (mmu_idx) grown
    std::string why_not_;
};

// The engine version this was verified against, as uc_version() gives it (no extra byte).
bool ram_stores_verified_version(unsigned version);

}  // namespace sim
