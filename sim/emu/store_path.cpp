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

namespace sim {

namespace {

constexpr int kPageWrite = 2;               // the engine's PAGE_WRITE
constexpr std::uint32_t kTbReach = 0x1000;  // a block may end on the page after its start

struct Real {
    SetPage set_page = nullptr;
    GenCode gen_code = nullptr;
    Protect protect = nullptr;
    SetDirty set_dirty = nullptr;
    Flush flush = nullptr;
    bool complete() const { return set_page && gen_code && protect && set_dirty && flush; }
};

const Real& real() {
    static const Real r = [] {
        Real f;
        f.set_page = reinterpret_cast<SetPage>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
        f.gen_code = reinterpret_cast<GenCode>(dlsym(RTLD_NEXT, "tb_gen_code_arm"));
        f.protect = reinterpret_cast<Protect>(dlsym(RTLD_NEXT, "tlb_protect_code_arm"));
        f.set_dirty = reinterpret_cast<SetDirty>(dlsym(RTLD_NEXT, "tlb_set_dirty_arm"));
        f.flush = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "tlb_flush_arm"));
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
}

}  // namespace sim

using sim::RamStores;

extern "C" {

void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr,
                                 std::uint32_t attrs, int prot, int mmu_idx, std::uint32_t size) {
    const auto& f = sim::real();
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
