// Our HAL subset: hal_def (filled in with its operations).
#pragma once
