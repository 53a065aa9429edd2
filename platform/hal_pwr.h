// Our HAL subset: hal_pwr (filled in with its operations).
#pragma once
