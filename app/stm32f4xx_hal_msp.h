// The firmware's low-level start-up hook.
#pragma once

extern "C" void HAL_MspInit(void);
