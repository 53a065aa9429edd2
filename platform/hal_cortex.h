// Our HAL subset: hal_cortex (filled in with its operations).
#pragma once
