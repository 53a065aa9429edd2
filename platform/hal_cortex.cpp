#include "hal_cortex.h"

#include "hw.hpp"
#include "regs/core.hpp"

namespace {

constexpr uint32_t kPrioShift = 8 - nvic::PRIO_BITS;

// Priority byte for the current grouping, as the core compares it: pre-emption
// priority in the upper bits, sub-priority below, all in the top PRIO_BITS of the byte.
uint32_t encode_priority(uint32_t group, uint32_t preempt, uint32_t sub) {
    const uint32_t g = group & 7;
    const uint32_t preempt_bits = (7 - g) > nvic::PRIO_BITS ? nvic::PRIO_BITS : 7 - g;
    const uint32_t sub_bits = (g + nvic::PRIO_BITS) < 7 ? 0 : g - 7 + nvic::PRIO_BITS;
    const uint32_t p = preempt & ((1u << preempt_bits) - 1);
    const uint32_t s = sub & ((1u << sub_bits) - 1);
    return ((p << sub_bits) | s) << kPrioShift;
}

uint32_t current_group() {
    return (hw::read(scb::AIRCR) & scb::AIRCR_PRIGROUP) >> scb::AIRCR_PRIGROUP_Pos;
}

void set_priority_byte(IRQn_Type irq, uint32_t byte) {
    const int n = static_cast<int>(irq);
    hw::addr_t word;
    uint32_t shift;
    if (n >= 0) {
        word = nvic::IPR + (static_cast<uint32_t>(n) & ~3u);
        shift = 8 * (static_cast<uint32_t>(n) & 3u);
    } else {
        // System handlers 4..15 sit in SHPR1..3, one byte each from MemManage on.
        const uint32_t e = static_cast<uint32_t>(n + 16);
        word = scb::SHPR1 + ((e - 4) & ~3u);
        shift = 8 * ((e - 4) & 3u);
    }
    hw::modify(word, 0xFFu << shift, (byte & 0xFFu) << shift);
}

}  // namespace

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    hw::write(scb::AIRCR, scb::AIRCR_VECTKEY | ((PriorityGroup & 7u) << scb::AIRCR_PRIGROUP_Pos));
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    set_priority_byte(IRQn, encode_priority(current_group(), PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    const auto n = static_cast<uint32_t>(IRQn);
    if (static_cast<int>(IRQn) < 0) return;
    hw::write(nvic::ISER + 4 * (n >> 5), 1u << (n & 31u));
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
    const auto n = static_cast<uint32_t>(IRQn);
    if (static_cast<int>(IRQn) < 0) return;
    hw::write(nvic::ICER + 4 * (n >> 5), 1u << (n & 31u));
    hw::dsb();
    hw::isb();
}

uint32_t HAL_SYSTICK_Config(uint32_t ticks) {
    if (ticks == 0 || ticks - 1 > systick::LOAD_RELOAD) return 1;
    hw::write(systick::LOAD, ticks - 1);
    set_priority_byte(SysTick_IRQn, ((1u << nvic::PRIO_BITS) - 1) << kPrioShift);
    hw::write(systick::VAL, 0);
    hw::write(systick::CTRL,
              systick::CTRL_CLKSOURCE | systick::CTRL_TICKINT | systick::CTRL_ENABLE);
    return 0;
}
