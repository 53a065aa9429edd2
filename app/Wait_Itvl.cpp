#include "Wait_Itvl.h"

#include "hal.h"

int Wait_mSec_Seq(uint8_t* job, uint32_t* tikstart, uint32_t interval) {
    switch (*job) {
        case 0:
            *tikstart = HAL_GetTick();
            *job = 1;
            return -1;
        case 1:
            // Unsigned difference: correct across the tick's wrap.
            if (HAL_GetTick() - *tikstart <= interval) return -1;
            *job = 0;
            return 0;
        default:
            *job = 0;
            return 1;
    }
}

void Wait_mSec(uint32_t interval) {
    const uint32_t start = HAL_GetTick();
    while (HAL_GetTick() - start <= interval) {
    }
}
