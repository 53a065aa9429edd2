// The firmware's exception table on the host, by exception number. As on the chip,
// every handler the firmware does not define is Default_Handler.
#include "hw.hpp"
#include "native_cpu.hpp"

extern "C" {
void Default_Handler(void) {
    hw::trap("Default_Handler");
}

// The aliases are weak, so a handler the firmware defines under the same name wins at link time,
// and a missing one still resolves to a real address. An alias needs its target in the same source
// file, hence Default_Handler above.
#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
void NMI_Handler(void) WEAK_DEFAULT;
void HardFault_Handler(void) WEAK_DEFAULT;
void MemManage_Handler(void) WEAK_DEFAULT;
void BusFault_Handler(void) WEAK_DEFAULT;
void UsageFault_Handler(void) WEAK_DEFAULT;
void SVC_Handler(void) WEAK_DEFAULT;
void DebugMon_Handler(void) WEAK_DEFAULT;
void PendSV_Handler(void) WEAK_DEFAULT;
void SysTick_Handler(void) WEAK_DEFAULT;
void RTC_WKUP_IRQHandler(void) WEAK_DEFAULT;
void USART2_IRQHandler(void) WEAK_DEFAULT;
#undef WEAK_DEFAULT
}

namespace sim {

namespace {
// The constructor fills every slot with the default first, so numbers without a named handler
// still trap when taken.
struct Table {
    Handler v[Nvic::kExceptions];
    Table() {
        for (auto& h : v) h = Default_Handler;
        v[0] = nullptr;
        v[1] = nullptr;
        v[2] = NMI_Handler;
        v[3] = HardFault_Handler;
        v[4] = MemManage_Handler;
        v[5] = BusFault_Handler;
        v[6] = UsageFault_Handler;
        v[11] = SVC_Handler;
        v[12] = DebugMon_Handler;
        v[14] = PendSV_Handler;
        v[15] = SysTick_Handler;
        // Device interrupts follow the 16 core exceptions: interrupt 3 sits in slot 19 and
        // interrupt 38 in slot 54.
        v[16 + 3] = RTC_WKUP_IRQHandler;
        v[16 + 38] = USART2_IRQHandler;
    }
};
const Table table;
}  // namespace

extern const Handler* const host_vector_table = table.v;

}  // namespace sim
