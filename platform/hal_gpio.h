// Our HAL subset: hal_gpio (filled in with its operations).
#pragma once
