// Device system unit: the only work before main is opening the FPU. The clock tree stays
// on the 16 MHz HSI until SystemClock_Config.
#include "hw.hpp"
#include "regs/core.hpp"

extern "C" void SystemInit(void) {
    hw::set(scb::CPACR, scb::CPACR_CP10_CP11_FULL);
    // The next floating-point instruction must see the new access rights.
    hw::dsb();
    hw::isb();
}
