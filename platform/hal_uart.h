// Our HAL subset: hal_uart (filled in with its operations).
#pragma once
