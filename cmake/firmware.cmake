# Chip build: the firmware image for the STM32F446RE.
set(STARTUP_DIR ${CMAKE_SOURCE_DIR}/Core/Startup)
set(LINKER_SCRIPT ${STARTUP_DIR}/STM32F446RETX_FLASH.ld)
file(GLOB STARTUP_SOURCES CONFIGURE_DEPENDS ${STARTUP_DIR}/*.cpp ${STARTUP_DIR}/*.c
     ${STARTUP_DIR}/*.s)

# Makes TARGET an image: ELF with a map file, .bin and .hex beside it, a size report after
# every link, and a `flash` target that writes the image to a connected board.
function(firmware_image target)
    set(base ${CMAKE_BINARY_DIR}/${target})
    set(elf ${base}.elf)
    set_target_properties(${target} PROPERTIES
        SUFFIX ".elf"
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
        LINK_DEPENDS ${LINKER_SCRIPT})
    target_link_options(${target} PRIVATE
        -T${LINKER_SCRIPT}
        -Wl,-Map=${base}.map,--cref
        -Wl,--print-memory-usage)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${base}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex ${elf} ${base}.hex
        COMMAND ${CMAKE_SIZE} --format=berkeley ${elf}
        BYPRODUCTS ${base}.bin ${base}.hex ${base}.map
        COMMENT "Image ${target}: .bin, .hex, .map; size (text = flash code+rodata, data, bss)")
    add_custom_target(flash
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/flash.sh ${base}.bin ${elf}
        DEPENDS ${target}
        USES_TERMINAL
        COMMENT "Writing ${target} to the board")
endfunction()

# -g only adds ELF debug sections; nothing of it reaches the flash. No -fdata-sections: the
# link-time optimiser drops unused data itself, and data kept together lets code reach
# neighbouring globals from one base address instead of a literal load for each.
set(FIRMWARE_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
add_compile_options(-g -ffunction-sections -DHW_TARGET
                    "$<$<COMPILE_LANGUAGE:CXX>:${FIRMWARE_CXX_FLAGS}>")
# The link optimises again (LTO) and takes the same code-generation flags.
add_link_options(-g -ffunction-sections ${FIRMWARE_CXX_FLAGS})

add_executable(firmware ${STARTUP_SOURCES} ${APP_SOURCES} ${PLATFORM_SOURCES})
target_include_directories(firmware PRIVATE ${FW_INCLUDES})
# Link-time optimisation across the firmware and our HAL. The start-up files stay out of
# it: what they define is bound by name from outside the optimiser's view (the core reads
# the vector table, the C library calls _sbrk and the other system stubs), and as plain
# objects they keep those names global, and the weak defaults weak.
# The inliner stops where a caller's frame would grow past 64 bytes by more than as much
# again: the clock set-up's parameter blocks folded into main would otherwise stay on the
# stack under everything main calls later, the C library's formatted print (some 400
# bytes deep) included. The inlining decisions are made at the link, where they are given.
set(FIRMWARE_INLINING --param=large-stack-frame=64 --param=large-stack-frame-growth=100)
target_compile_options(firmware PRIVATE ${WARNINGS} -flto)
set_source_files_properties(${STARTUP_SOURCES} PROPERTIES COMPILE_OPTIONS -fno-lto)
# Our own Reset_Handler starts the image: none of the toolchain's start files (crt0, and
# crtbegin's frame and transactional-memory registration, which nothing here uses).
target_link_options(firmware PRIVATE -flto ${FIRMWARE_INLINING} ${WARNINGS} -nostartfiles)
# Functions that tools outside the image find by name: the emulator's trap detection
# (Error_Handler), its race tests that interrupt between the instructions of the hand-over,
# and the bench that counts main-loop passes and calls the calendar conversions. Each keeps
# a global, out-of-line copy with the ABI of its declaration; the link fails if one is gone.
set(FIRMWARE_NAMED_FUNCTIONS
    Error_Handler
    _Z13Receive_UART2PhS_            # Receive_UART2(uint8_t*, uint8_t*)
    _Z22Blk_LED_Stat_with_InitPhmm   # Blk_LED_Stat_with_Init(uint8_t*, uint32_t, uint32_t)
    _Z15ConvTimeToULONGPKh           # ConvTimeToULONG(const uint8_t*)
    _Z24ConvUlongSecToTimeStringmPh) # ConvUlongSecToTimeString(uint32_t, uint8_t*)
list(TRANSFORM FIRMWARE_NAMED_FUNCTIONS PREPEND "-Wl,--require-defined=")
target_link_options(firmware PRIVATE ${FIRMWARE_NAMED_FUNCTIONS})
firmware_image(firmware)
