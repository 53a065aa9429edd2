// Our HAL subset: hal_rtc (filled in with its operations).
#pragma once
