// GPIO port set-up helpers: pins into a defined configuration, port clocks switched on.
#pragma once

#include <cstdint>

#include "hal.h"

// Switches the port's clock on (ports A to E only) and configures the pins in `pin_mask`.
// Any other port is configured as it stands: its clock is the caller's business.
void InitializeGPIO_TypeDef(GPIO_TypeDef* port, uint32_t pin_mask, uint32_t mode, uint32_t pull,
                            uint32_t speed);
// Every pin of ports A to E but the serial-wire debug pins PA13/PA14. Clocks must be on.
void Initialize_GPIOs_All(uint32_t mode, uint32_t pull, uint32_t speed);
// Clocks of A to E and H on, then every pin of A to E (bar PA13/PA14) an input with pull-up.
void Init_GPIOs(void);
