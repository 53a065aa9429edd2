// Our HAL subset: hal_rcc (filled in with its operations).
#pragma once
