#include "store_path.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

// The engine's internal signatures at 2.0.1 for the ARM target (target_ulong is 32 bits,
// MemTxAttrs one 32-bit word), checked against the calls in libunicorn.so.2.
using SetPage = void (*)(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, std::uint32_t attrs,
                         int prot, int mmu_idx, std::uint32_t size);
using GenCode = void* (*)(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags,
                          int cflags);
using Protect = void (*)(uc_struct* uc, std::uint64_t ram_addr);
using SetDirty = void (*)(void* cpu, std::uint32_t vaddr);
using Flush = void (*)(void* cpu);
using FlushRegimes = void (*)(void* cpu, std::uint16_t mmu_idx_map);

namespace sim {

namespace {

constexpr int kPageWrite = 2;                 // the engine's PAGE_WRITE
constexpr std::uint32_t kTbReach = 0x1000;    // a block may end on the page after its start
constexpr std::uint32_t kTlbFirst = 256;      // the engine's TLB entries at its start
constexpr std::uint32_t kTlbMost = 1u << 20;  // the engine's largest TLB for a 32-bit guest
constexpr int kRegimes = 16;                  // mmu_idx values the engine can pass

struct Real {
    SetPage set_page = nullptr;
    GenCode gen_code = nullptr;
    Protect protect = nullptr;
    SetDirty set_dirty = nullptr;
    Flush flush = nullptr;
    FlushRegimes flush_regimes = nullptr;
    bool complete() const {
        return set_page && gen_code && protect && set_dirty && flush && flush_regimes;
    }
};

const Real& real() {
    static const Real r = [] {
        Real f;
        f.set_page = reinterpret_cast<SetPage>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
        f.gen_code = reinterpret_cast<GenCode>(dlsym(RTLD_NEXT, "tb_gen_code_arm"));
        f.protect = reinterpret_cast<Protect>(dlsym(RTLD_NEXT, "tlb_protect_code_arm"));
        f.set_dirty = reinterpret_cast<SetDirty>(dlsym(RTLD_NEXT, "tlb_set_dirty_arm"));
        f.flush = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "tlb_flush_arm"));
        f.flush_regimes =
            reinterpret_cast<FlushRegimes>(dlsym(RTLD_NEXT, "tlb_flush_by_mmuidx_arm"));
        return f;
    }();
    return r;
}

template <typename F>
F must(F f, const char* name) {
    if (f == nullptr) {
        // The library called a function it does not export: nothing sane to forward to.
        std::fprintf(stderr, "emulator: %s not found in the engine's library\n", name);
        std::abort();
    }
    return f;
}

std::mutex registry_mutex;
std::vector<RamStores*> registry;

// The block being translated on this thread, between tb_gen_code's entry and return.
struct Translating {
    void* cpu = nullptr;
    std::uint32_t pc = 0;
};
thread_local Translating translating;

// The smallest TLB (a power of two, in entries of `page` bytes) on which the pages of the
// two regions fall on different entries.
std::uint32_t entries_apart(std::uint32_t page, std::uint32_t a, std::uint32_t a_size,
                            std::uint32_t b, std::uint32_t b_size) {
    const std::uint32_t a_pages = (a_size + page - 1) / page, b_pages = (b_size + page - 1) / page;
    for (std::uint32_t n = kTlbFirst; n <= kTlbMost; n *= 2) {
        if (a_pages + b_pages > n) continue;
        std::vector<bool> used(n);
        for (std::uint32_t i = 0; i < a_pages; ++i) used[(a / page + i) % n] = true;
        bool apart = true;
        for (std::uint32_t i = 0; i < b_pages && apart; ++i) apart = !used[(b / page + i) % n];
        if (apart) return n;
    }
    return 0;
}

// Grows the TLB of one translation regime by the engine's rule: a flush doubles a TLB more
// than 70 % in use. Each round enters 75 % of the current size in distinct pages (all on
// the page being filled, so each is a valid entry) and flushes that regime; the entries
// go with the flush, and the caller's own fill follows.
void grow_tlb(void* cpu, std::uint64_t paddr, std::uint32_t attrs, int prot, int mmu_idx,
              std::uint32_t page, std::uint32_t wanted) {
    const Real& f = real();
    const std::uint64_t frame = paddr & ~std::uint64_t{page - 1};
    for (std::uint32_t n = kTlbFirst; n < wanted; n *= 2) {
        for (std::uint32_t i = 0; i < n / 4 * 3; ++i) {
            f.set_page(cpu, i * page, frame, attrs, prot, mmu_idx, page);
        }
        f.flush_regimes(cpu, static_cast<std::uint16_t>(1u << mmu_idx));
    }
}

}  // namespace

bool ram_stores_verified_version(unsigned version) {
    return (version >> 8) == ((2u << 16) | (0u << 8) | 1u);
}

struct RamStores::Access {
    static RamStores* by_uc(uc_struct* uc) {
        for (RamStores* r : registry) {
            if (r->uc_ == uc) return r;
        }
        return nullptr;
    }
    static RamStores* by_cpu(void* cpu) {
        for (RamStores* r : registry) {
            if (r->cpu_ == cpu) return r;
        }
        return nullptr;
    }
    // A page of `uc` now holds code: learn the engine's CPU; stop if the code is in RAM.
    static void code_in_page(uc_struct* uc) {
        std::lock_guard lock(registry_mutex);
        RamStores* r = by_uc(uc);
        if (r == nullptr || !r->fast_) return;
        if (translating.cpu == nullptr) {
            r->go_slow("the engine translated code outside a block it announced");
            return;
        }
        r->cpu_ = translating.cpu;
        const std::uint32_t pc = translating.pc;
        if (pc + kTbReach > r->base_ && pc < r->base_ + r->size_) {
            char at[16];
            std::snprintf(at, sizeof at, "0x%08X", pc);
            r->go_slow(std::string("code runs from RAM (") + at + ")");
        }
    }
    // Before the engine fills a TLB entry of `mmu_idx`: the first fill of each regime,
    // outside translation (where the engine holds pointers into the TLB), grows its TLB.
    static void before_fill(void* cpu, std::uint64_t paddr, std::uint32_t attrs, int prot,
                            int mmu_idx) {
        if (translating.cpu != nullptr || mmu_idx < 0 || mmu_idx >= kRegimes) return;
        std::uint32_t page = 0, wanted = 0;
        {
            std::lock_guard lock(registry_mutex);
            RamStores* r = by_cpu(cpu);
            if (r == nullptr || r->tlb_wanted_ == 0 || ((r->tlb_grown_ >> mmu_idx) & 1u) != 0) {
                return;
            }
            r->tlb_grown_ |= 1u << mmu_idx;
            page = r->page_;
            wanted = r->tlb_wanted_;
        }
        grow_tlb(cpu, paddr, attrs, prot, mmu_idx, page, wanted);
    }
    static bool may_clear(void* cpu, std::uint64_t paddr) {
        std::lock_guard lock(registry_mutex);
        const RamStores* r = by_cpu(cpu);
        return r != nullptr && r->fast_ && paddr >= r->base_ && paddr - r->base_ < r->size_;
    }
};

RamStores::RamStores(uc_struct* uc, std::uint32_t base, std::uint32_t size)
    : uc_(uc), base_(base), size_(size) {
    unsigned major = 0, minor = 0;
    const unsigned version = uc_version(&major, &minor);
    if (!ram_stores_verified_version(version)) {
        char v[32];
        std::snprintf(v, sizeof v, "%u.%u.%u", major, minor, (version >> 8) & 0xFF);
        why_not_ = std::string("engine ") + v + ", not the 2.0.1 this was verified on";
    } else if (!real().complete()) {
        why_not_ = "the engine's library lacks the functions involved";
    } else {
        fast_ = true;
    }
    std::lock_guard lock(registry_mutex);
    registry.push_back(this);
}

RamStores::~RamStores() {
    std::lock_guard lock(registry_mutex);
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
}

// Called with the registry locked. The flush drops every TLB entry, so each one is filled
// again with the engine's own marks before the block in RAM runs.
void RamStores::go_slow(std::string why) {
    fast_ = false;
    why_not_ = std::move(why);
    if (cpu_ != nullptr) real().flush(cpu_);
    tlb_grown_ = 0;  // the flush may have shrunk them
}

void RamStores::keep_apart(std::uint32_t base, std::uint32_t size) {
    if (!fast_) return;
    std::uint32_t page = 0;
    if (uc_ctl_get_page_size(uc_, &page) != UC_ERR_OK || page == 0 || (page & (page - 1)) != 0) {
        return;
    }
    std::lock_guard lock(registry_mutex);
    page_ = page;
    tlb_wanted_ = entries_apart(page, base_, size_, base, size);
}

unsigned RamStores::tlb_regimes_grown() const {
    std::lock_guard lock(registry_mutex);
    return static_cast<unsigned>(__builtin_popcount(tlb_grown_));
}

}  // namespace sim

using sim::RamStores;

extern "C" {

void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr,
                                 std::uint32_t attrs, int prot, int mmu_idx, std::uint32_t size) {
    const auto& f = sim::real();
    RamStores::Access::before_fill(cpu, paddr, attrs, prot, mmu_idx);
    sim::must(f.set_page, "tlb_set_page_with_attrs_arm")(cpu, vaddr, paddr, attrs, prot, mmu_idx,
                                                         size);
    // Clears the mark only on an entry that carries nothing else (the engine's own test).
    if ((prot & sim::kPageWrite) != 0 && RamStores::Access::may_clear(cpu, paddr)) {
        f.set_dirty(cpu, vaddr);
    }
}

void* tb_gen_code_arm(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags,
                      int cflags) {
    const sim::Translating outer = sim::translating;
    sim::translating = {cpu, pc};
    void* tb = sim::must(sim::real().gen_code, "tb_gen_code_arm")(cpu, pc, cs_base, flags, cflags);
    sim::translating = outer;
    return tb;
}

void tlb_protect_code_arm(uc_struct* uc, std::uint64_t ram_addr) {
    RamStores::Access::code_in_page(uc);
    sim::must(sim::real().protect, "tlb_protect_code_arm")(uc, ram_addr);
}

}  // extern "C"
