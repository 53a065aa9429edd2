// Whether an ELF file is an image for this chip's memory map, before the emulator runs it:
// the vector table at the start of flash, an initial stack pointer in RAM, a Thumb reset
// vector in flash, and every loaded byte in flash.
#pragma once

#include <string>

#include "elf_image.hpp"

namespace vboard {

// Empty when `image` fits the STM32F446RE; otherwise what does not, in a few words.
std::string chip_image_problem(const sim::ElfImage& image);

}  // namespace vboard
