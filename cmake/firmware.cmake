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

add_executable(firmware ${STARTUP_SOURCES} ${APP_SOURCES} ${PLATFORM_SOURCES})
target_include_directories(firmware PRIVATE ${FW_INCLUDES})
target_compile_options(firmware PRIVATE ${WARNINGS})
firmware_image(firmware)
