// Regulator and over-drive operations of our HAL subset.
#pragma once

#include <cstdint>

#include "hal_def.h"

inline constexpr uint32_t PWR_OVERDRIVE_TIMEOUT_VALUE = 1000;

HAL_StatusTypeDef HAL_PWREx_EnableOverDrive(void);
