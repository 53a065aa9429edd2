// Idle detection: a block revisited with the same registers, RAM and peripheral reads and
// nothing written in between is polling that cannot change before the next board event,
// so board time jumps there.
#include "emu_core.hpp"

#include <algorithm>
#include <cstring>

namespace sim {

using namespace emu_core;

bool EmuCpu::idle_visit(std::uint32_t addr) {
    if (candidate_ == 0 && quiet_ >= kQuietBlocks) {
        candidate_ = addr;
        candidate_seen_ = false;
        have_snapshot_ = false;
        candidate_age_ = 0;
        candidate_visits_ = 0;
        read_hash_ = 0;
    }
    if (idle_pass_by(addr)) return false;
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
    // A visit that differs from the one before in R4, SP or LR fails whatever the rest, and
    // nearly every failing visit does (a count kept in R4, another caller): those three are
    // read first, the rest (some 40 host instructions a register in the engine) only when
    // they match. After such a visit only those three are known: the next fails on them,
    // or reads all and starts over, so at worst idle is found one visit later.
    static constexpr std::size_t kFirst[3] = {4, 13, 14};
    IdleRegs now;
    void* ptrs[18];
    const std::uint64_t pass_hash = read_hash_;
    read_hash_ = 0;
    if (candidate_seen_) {
        int ids[3];
        for (std::size_t i = 0; i < 3; ++i) {
            ids[i] = kRegs[kFirst[i]];
            ptrs[i] = &now.r[kFirst[i]];
        }
        check(uc_reg_read_batch(uc_, ids, ptrs, 3), "read registers");
        bool differ = false;
        for (const std::size_t i : kFirst) differ |= now.r[i] != candidate_regs_.r[i];
        if (differ) {
            for (const std::size_t i : kFirst) candidate_regs_.r[i] = now.r[i];
            candidate_whole_ = false;
            candidate_hash_ = pass_hash;
            have_snapshot_ = false;
            return false;
        }
    }
    for (int i = 0; i < 18; ++i) ptrs[i] = &now.r[static_cast<std::size_t>(i)];
    check(uc_reg_read_batch(uc_, const_cast<int*>(kRegs), ptrs, 18), "read registers");
    bool idle = false;
    if (candidate_seen_ && candidate_whole_ && now == candidate_regs_ &&
        pass_hash == candidate_hash_) {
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
    candidate_whole_ = true;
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
    gate_.dirty = true;
    rebase_clock();
    update_limit();
}

}  // namespace sim
