// Start-up for the STM32F446RE: the vector table, the reset path up to main, and the
// default handler that every unclaimed exception lands in.
#include <cstdint>

#include "hw.hpp"

extern "C" {

// Linker script symbols; only their addresses mean anything.
extern std::uint32_t _estack;
// Where the initial values of .data lie in the image. It is a bare start with no matching end: the
// copy in Startup_Prepare takes its length from _sdata and _edata, so both regions must have the
// same layout.
extern std::uint32_t _sidata;
// These four bound the two regions as half-open ranges, the end symbol being the first address
// past the region. They are typed as words because the loops step four bytes at a time: with an
// end that is not a multiple of 4 from its start, the last store would spill up to 3 bytes beyond
// it.
extern std::uint32_t _sdata;
extern std::uint32_t _edata;
extern std::uint32_t _sbss;
extern std::uint32_t _ebss;

// Defined in system_stm32f4xx.cpp, where it opens the FPU. The C linkage here and there must
// agree, or the call would not link.
void SystemInit(void);
void __libc_init_array(void);

// Declared ahead because the aliases and the vector table refer to handlers by name. C linkage
// keeps the names plain, which the assembly in Reset_Handler and any override in another file
// depend on.
void Reset_Handler(void);
void Default_Handler(void);

// Every handler the firmware does not define itself ends here.
void Default_Handler(void) {
    // All aliases share this one address, so the text names the handler and not the exception that
    // led here. While the core is still in the exception, its number is in IPSR: 16 + n for IRQ n,
    // so 54 means IRQ 38, USART2. A return from main also ends here, with IPSR at 0.
    hw::trap("Default_Handler");
}

// Weak lets an ordinary definition of the same name in another file win at link time, with no
// change here. The alias needs Default_Handler to be defined in this same file. A handler whose
// name is misspelled, or that lacks C linkage, still links, but the table keeps pointing at
// Default_Handler.
#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
void NMI_Handler(void) WEAK_DEFAULT;
// Out of reset the three configurable faults below are disabled and escalate to HardFault, so
// overriding one of them has no effect until it is enabled in the core's SHCSR register.
void HardFault_Handler(void) WEAK_DEFAULT;
void MemManage_Handler(void) WEAK_DEFAULT;
void BusFault_Handler(void) WEAK_DEFAULT;
void UsageFault_Handler(void) WEAK_DEFAULT;
void SVC_Handler(void) WEAK_DEFAULT;
void DebugMon_Handler(void) WEAK_DEFAULT;
void PendSV_Handler(void) WEAK_DEFAULT;
void SysTick_Handler(void) WEAK_DEFAULT;
// The device interrupts start here. The order of these declarations has no effect; only the order
// in g_pfnVectors ties a name to an interrupt.
void WWDG_IRQHandler(void) WEAK_DEFAULT;
// PVD, the RTC tamper, wake-up and alarm interrupts and the USB wake-ups reach the core through
// EXTI lines. Their handlers must clear the EXTI pending bit as well as the peripheral's own flag,
// or the interrupt is entered again at once.
void PVD_IRQHandler(void) WEAK_DEFAULT;
void TAMP_STAMP_IRQHandler(void) WEAK_DEFAULT;
void RTC_WKUP_IRQHandler(void) WEAK_DEFAULT;
void FLASH_IRQHandler(void) WEAK_DEFAULT;
void RCC_IRQHandler(void) WEAK_DEFAULT;
void EXTI0_IRQHandler(void) WEAK_DEFAULT;
void EXTI1_IRQHandler(void) WEAK_DEFAULT;
void EXTI2_IRQHandler(void) WEAK_DEFAULT;
void EXTI3_IRQHandler(void) WEAK_DEFAULT;
void EXTI4_IRQHandler(void) WEAK_DEFAULT;
// Streams 0 to 6 sit together as IRQ 11 to 17, but stream 7 is IRQ 47, far down the table. DMA2 is
// split likewise: streams 0 to 4 are IRQ 56 to 60 and streams 5 to 7 are IRQ 68 to 70.
void DMA1_Stream0_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream1_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream2_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream3_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream4_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream5_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream6_IRQHandler(void) WEAK_DEFAULT;
void ADC_IRQHandler(void) WEAK_DEFAULT;
void CAN1_TX_IRQHandler(void) WEAK_DEFAULT;
void CAN1_RX0_IRQHandler(void) WEAK_DEFAULT;
void CAN1_RX1_IRQHandler(void) WEAK_DEFAULT;
void CAN1_SCE_IRQHandler(void) WEAK_DEFAULT;
void EXTI9_5_IRQHandler(void) WEAK_DEFAULT;
// Three of TIM1's vectors are shared with TIM9, TIM10 and TIM11, and three of TIM8's with TIM12,
// TIM13 and TIM14. Code that uses both timers of a pair must serve them from one function and
// check the flags of each.
void TIM1_BRK_TIM9_IRQHandler(void) WEAK_DEFAULT;
void TIM1_UP_TIM10_IRQHandler(void) WEAK_DEFAULT;
void TIM1_TRG_COM_TIM11_IRQHandler(void) WEAK_DEFAULT;
void TIM1_CC_IRQHandler(void) WEAK_DEFAULT;
void TIM2_IRQHandler(void) WEAK_DEFAULT;
void TIM3_IRQHandler(void) WEAK_DEFAULT;
void TIM4_IRQHandler(void) WEAK_DEFAULT;
// Events and errors have separate vectors. A driver that enables both but overrides just the event
// handler is stopped in Default_Handler by the first bus error.
void I2C1_EV_IRQHandler(void) WEAK_DEFAULT;
void I2C1_ER_IRQHandler(void) WEAK_DEFAULT;
void I2C2_EV_IRQHandler(void) WEAK_DEFAULT;
void I2C2_ER_IRQHandler(void) WEAK_DEFAULT;
void SPI1_IRQHandler(void) WEAK_DEFAULT;
void SPI2_IRQHandler(void) WEAK_DEFAULT;
void USART1_IRQHandler(void) WEAK_DEFAULT;
void USART2_IRQHandler(void) WEAK_DEFAULT;
void USART3_IRQHandler(void) WEAK_DEFAULT;
void EXTI15_10_IRQHandler(void) WEAK_DEFAULT;
void RTC_Alarm_IRQHandler(void) WEAK_DEFAULT;
void OTG_FS_WKUP_IRQHandler(void) WEAK_DEFAULT;
void TIM8_BRK_TIM12_IRQHandler(void) WEAK_DEFAULT;
void TIM8_UP_TIM13_IRQHandler(void) WEAK_DEFAULT;
void TIM8_TRG_COM_TIM14_IRQHandler(void) WEAK_DEFAULT;
void TIM8_CC_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream7_IRQHandler(void) WEAK_DEFAULT;
void FMC_IRQHandler(void) WEAK_DEFAULT;
void SDIO_IRQHandler(void) WEAK_DEFAULT;
void TIM5_IRQHandler(void) WEAK_DEFAULT;
void SPI3_IRQHandler(void) WEAK_DEFAULT;
void UART4_IRQHandler(void) WEAK_DEFAULT;
void UART5_IRQHandler(void) WEAK_DEFAULT;
// One vector for TIM6 and the DAC underrun, so the flags must tell them apart.
void TIM6_DAC_IRQHandler(void) WEAK_DEFAULT;
void TIM7_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream0_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream1_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream2_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream3_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream4_IRQHandler(void) WEAK_DEFAULT;
void CAN2_TX_IRQHandler(void) WEAK_DEFAULT;
void CAN2_RX0_IRQHandler(void) WEAK_DEFAULT;
void CAN2_RX1_IRQHandler(void) WEAK_DEFAULT;
void CAN2_SCE_IRQHandler(void) WEAK_DEFAULT;
void OTG_FS_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream5_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream6_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream7_IRQHandler(void) WEAK_DEFAULT;
void USART6_IRQHandler(void) WEAK_DEFAULT;
void I2C3_EV_IRQHandler(void) WEAK_DEFAULT;
void I2C3_ER_IRQHandler(void) WEAK_DEFAULT;
void OTG_HS_EP1_OUT_IRQHandler(void) WEAK_DEFAULT;
void OTG_HS_EP1_IN_IRQHandler(void) WEAK_DEFAULT;
void OTG_HS_WKUP_IRQHandler(void) WEAK_DEFAULT;
void OTG_HS_IRQHandler(void) WEAK_DEFAULT;
void DCMI_IRQHandler(void) WEAK_DEFAULT;
void FPU_IRQHandler(void) WEAK_DEFAULT;
void SPI4_IRQHandler(void) WEAK_DEFAULT;
void SAI1_IRQHandler(void) WEAK_DEFAULT;
void SAI2_IRQHandler(void) WEAK_DEFAULT;
void QUADSPI_IRQHandler(void) WEAK_DEFAULT;
void CEC_IRQHandler(void) WEAK_DEFAULT;
void SPDIF_RX_IRQHandler(void) WEAK_DEFAULT;
// Spelled without the EV that I2C1 to I2C3 carry. An override must use exactly this name to
// replace the alias.
void FMPI2C1_IRQHandler(void) WEAK_DEFAULT;
void FMPI2C1_ER_IRQHandler(void) WEAK_DEFAULT;
#undef WEAK_DEFAULT

// The C library's constructor walk calls this hook of the start files first; without
// them every constructor is in .init_array.
void _init(void) {}

// Runs before .data and .bss are valid, so it touches nothing but the linker symbols.
// The loops are kept as loops: a call into the C library is no use before memory is ready.
__attribute__((used, optimize("no-tree-loop-distribute-patterns"))) void Startup_Prepare(void) {
    // The address of the symbol is the value wanted, not the word stored there. Each turn moves
    // one word, so a .data of 40 bytes takes 10 turns, and an empty region, with equal start and
    // end, takes none.
    const std::uint32_t* src = &_sidata;
    // The linker script places each start and end symbol pair around one region.
    // cppcheck-suppress comparePointers ; _sdata and _edata bound .data
    for (std::uint32_t* dst = &_sdata; dst < &_edata;) *dst++ = *src++;
    // cppcheck-suppress comparePointers ; _sbss and _ebss bound .bss
    for (std::uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
    // Must come before the constructors: with the FPU still closed, the first floating-point
    // instruction in one of them would fault.
    SystemInit();
    // Last, because constructors may read initialised variables and store into .bss; run any
    // earlier, their results would be wiped by the two loops above. It calls _init and then walks
    // .init_array.
    __libc_init_array();
}

// Reloads SP (a debugger may enter here with any SP), prepares memory and calls main.
// In assembly because C++ may not call main, and because nothing may use the stack before
// SP is set.
__attribute__((naked, noreturn)) void Reset_Handler(void) {
    // A naked function has no prologue or epilogue, so the body must stay pure assembly. The
    // compiler does not see the calls inside the string, which is why Startup_Prepare is marked
    // used. main is entered with memory filled, the FPU open and constructors done; should it
    // return, the last branch goes to Default_Handler, as there is no caller to go back to.
    __asm volatile(
        "ldr r0, =_estack\n"
        "mov sp, r0\n"
        "bl Startup_Prepare\n"
        "bl main\n"
        "b Default_Handler\n");
}

using Vector = void (*)(void);

// Word 0 is the initial SP, then the 15 system exceptions, then IRQ 0 to 96.
// Zero where the core reserves a word or the chip has no interrupt.
__attribute__((section(".isr_vector"), used)) extern const Vector g_pfnVectors[] = {
    reinterpret_cast<Vector>(&_estack),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,                // 0
    PVD_IRQHandler,                 // 1
    TAMP_STAMP_IRQHandler,          // 2
    RTC_WKUP_IRQHandler,            // 3
    FLASH_IRQHandler,               // 4
    RCC_IRQHandler,                 // 5
    EXTI0_IRQHandler,               // 6
    EXTI1_IRQHandler,               // 7
    EXTI2_IRQHandler,               // 8
    EXTI3_IRQHandler,               // 9
    EXTI4_IRQHandler,               // 10
    DMA1_Stream0_IRQHandler,        // 11
    DMA1_Stream1_IRQHandler,        // 12
    DMA1_Stream2_IRQHandler,        // 13
    DMA1_Stream3_IRQHandler,        // 14
    DMA1_Stream4_IRQHandler,        // 15
    DMA1_Stream5_IRQHandler,        // 16
    DMA1_Stream6_IRQHandler,        // 17
    ADC_IRQHandler,                 // 18
    CAN1_TX_IRQHandler,             // 19
    CAN1_RX0_IRQHandler,            // 20
    CAN1_RX1_IRQHandler,            // 21
    CAN1_SCE_IRQHandler,            // 22
    EXTI9_5_IRQHandler,             // 23
    TIM1_BRK_TIM9_IRQHandler,       // 24
    TIM1_UP_TIM10_IRQHandler,       // 25
    TIM1_TRG_COM_TIM11_IRQHandler,  // 26
    TIM1_CC_IRQHandler,             // 27
    TIM2_IRQHandler,                // 28
    TIM3_IRQHandler,                // 29
    TIM4_IRQHandler,                // 30
    I2C1_EV_IRQHandler,             // 31
    I2C1_ER_IRQHandler,             // 32
    I2C2_EV_IRQHandler,             // 33
    I2C2_ER_IRQHandler,             // 34
    SPI1_IRQHandler,                // 35
    SPI2_IRQHandler,                // 36
    USART1_IRQHandler,              // 37
    USART2_IRQHandler,              // 38
    USART3_IRQHandler,              // 39
    EXTI15_10_IRQHandler,           // 40
    RTC_Alarm_IRQHandler,           // 41
    OTG_FS_WKUP_IRQHandler,         // 42
    TIM8_BRK_TIM12_IRQHandler,      // 43
    TIM8_UP_TIM13_IRQHandler,       // 44
    TIM8_TRG_COM_TIM14_IRQHandler,  // 45
    TIM8_CC_IRQHandler,             // 46
    DMA1_Stream7_IRQHandler,        // 47
    FMC_IRQHandler,                 // 48
    SDIO_IRQHandler,                // 49
    TIM5_IRQHandler,                // 50
    SPI3_IRQHandler,                // 51
    UART4_IRQHandler,               // 52
    UART5_IRQHandler,               // 53
    TIM6_DAC_IRQHandler,            // 54
    TIM7_IRQHandler,                // 55
    DMA2_Stream0_IRQHandler,        // 56
    DMA2_Stream1_IRQHandler,        // 57
    DMA2_Stream2_IRQHandler,        // 58
    DMA2_Stream3_IRQHandler,        // 59
    DMA2_Stream4_IRQHandler,        // 60
    nullptr,                        // 61
    nullptr,                        // 62
    CAN2_TX_IRQHandler,             // 63
    CAN2_RX0_IRQHandler,            // 64
    CAN2_RX1_IRQHandler,            // 65
    CAN2_SCE_IRQHandler,            // 66
    OTG_FS_IRQHandler,              // 67
    DMA2_Stream5_IRQHandler,        // 68
    DMA2_Stream6_IRQHandler,        // 69
    DMA2_Stream7_IRQHandler,        // 70
    USART6_IRQHandler,              // 71
    I2C3_EV_IRQHandler,             // 72
    I2C3_ER_IRQHandler,             // 73
    OTG_HS_EP1_OUT_IRQHandler,      // 74
    OTG_HS_EP1_IN_IRQHandler,       // 75
    OTG_HS_WKUP_IRQHandler,         // 76
    OTG_HS_IRQHandler,              // 77
    DCMI_IRQHandler,                // 78
    nullptr,                        // 79
    nullptr,                        // 80
    FPU_IRQHandler,                 // 81
    nullptr,                        // 82
    nullptr,                        // 83
    SPI4_IRQHandler,                // 84
    nullptr,                        // 85
    nullptr,                        // 86
    SAI1_IRQHandler,                // 87
    nullptr,                        // 88
    nullptr,                        // 89
    nullptr,                        // 90
    SAI2_IRQHandler,                // 91
    QUADSPI_IRQHandler,             // 92
    CEC_IRQHandler,                 // 93
    SPDIF_RX_IRQHandler,            // 94
    FMPI2C1_IRQHandler,             // 95
    FMPI2C1_ER_IRQHandler,          // 96
};

// 16 words for the initial SP and the 15 system exceptions, plus 97 for IRQ 0 to 96, make 113
// words or 452 bytes. The core finds IRQ n at word 16 + n: USART2, IRQ 38, is word 54 at byte
// offset 216. A lost or extra entry would shift every later one and is caught here; two entries
// swapped are not, so check the number beside each line when editing.
static_assert(sizeof(g_pfnVectors) / sizeof(g_pfnVectors[0]) == 16 + 97);

}  // extern "C"
