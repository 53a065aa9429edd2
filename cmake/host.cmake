# Host build: the firmware on the virtual board, the tests, the tools.
option(SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
if(SANITIZE)
  set(SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${SAN_FLAGS})
  # Light optimisation keeps the sanitizers' reports exact and makes the long board runs
  # (an hour of blinking, weeks of wake-ups) several times faster than -O0.
  add_compile_options($<$<CONFIG:Debug>:-O1>)
  # Line tables only: every sanitizer report still names file and line, and the build's
  # compiles are up to a quarter faster. The optimized build keeps full debug info.
  add_compile_options($<$<CONFIG:Debug>:-g1>)
  add_link_options(${SAN_FLAGS})
endif()

# The board, the emulated CPU and the ELF reader copy the chip's little-endian words to and
# from byte buffers in the host's own byte order: on a big-endian host each would come out
# byte-swapped. Refused here rather than built wrong.
if(CMAKE_CXX_BYTE_ORDER STREQUAL "BIG_ENDIAN")
  message(FATAL_ERROR "The host side needs a little-endian host (amd64, arm64, ppc64el, "
    "riscv64, ...): ${CMAKE_SYSTEM_PROCESSOR} is big-endian, and the virtual board, the "
    "emulated CPU (sim/emu) and the ELF reader (sim/elf) have no byte-order conversion.")
endif()

# A 32-bit C library keeps a 32-bit time_t unless asked: rtcctl's waits until a wall-clock
# time would wrap in 2038. glibc gives the 64-bit one with these (and so does Debian's
# 64-bit time_t ABI where it is the default); nothing the host side links passes a time_t.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

find_package(Threads REQUIRED)
# The native CPU's stack switch (Debian: libboost-context-dev).
find_package(Boost 1.61 REQUIRED COMPONENTS context)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

# The virtual board and the native CPU.
file(GLOB BOARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/board/*.cpp)
add_library(board STATIC ${BOARD_SOURCES})
target_include_directories(board PUBLIC ${CMAKE_SOURCE_DIR}/sim/board)
target_compile_options(board PRIVATE ${WARNINGS})

file(GLOB NATIVE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/native/*.cpp)
add_library(native_cpu STATIC ${NATIVE_SOURCES})
target_include_directories(native_cpu PUBLIC ${CMAKE_SOURCE_DIR}/sim/native ${FW_INCLUDES})
target_link_libraries(native_cpu PUBLIC board Boost::context Threads::Threads)
target_compile_options(native_cpu PRIVATE ${WARNINGS})

# The firmware as host objects. Object libraries, so that the firmware's strong
# definitions always replace the weak defaults (handlers, the command hook). Its RTC
# command set apart from the rest, which the hook tests link with a hook of their own.
set(FW_COMMAND_SOURCES ${CMAKE_SOURCE_DIR}/app/Access_UART_RTC.cpp)
set(FW_HOST_SOURCES ${APP_SOURCES} ${PLATFORM_SOURCES})
list(REMOVE_ITEM FW_HOST_SOURCES ${FW_COMMAND_SOURCES})
add_library(fw_host OBJECT ${FW_HOST_SOURCES})
add_library(fw_commands OBJECT ${FW_COMMAND_SOURCES})
foreach(lib fw_host fw_commands)
  target_include_directories(${lib} PUBLIC ${FW_INCLUDES})
  target_compile_options(${lib} PRIVATE ${WARNINGS})
endforeach()
# Every object of the firmware, for a check that reads them all.
set(FW_HOST_OBJECTS $<TARGET_OBJECTS:fw_host> $<TARGET_OBJECTS:fw_commands>)
# The host program has its own main; the firmware's is started by the native CPU.
set_source_files_properties(${CMAKE_SOURCE_DIR}/app/main.cpp PROPERTIES
  COMPILE_DEFINITIONS "main=firmware_main")

# Everything a test or the virtual board links: firmware + board + CPU.
# The firmware's objects go straight into each consumer (an object library's objects do
# not pass through an interface library on their own).
add_library(fw_on_board INTERFACE)
target_sources(fw_on_board INTERFACE ${FW_HOST_OBJECTS})
target_include_directories(fw_on_board INTERFACE ${FW_INCLUDES})
target_link_libraries(fw_on_board INTERFACE native_cpu)

# Board seconds per host second of vboard at full speed, idle and under pty traffic.
add_executable(board_speed ${CMAKE_SOURCE_DIR}/sim/native/speed/board_speed.cpp)
target_compile_options(board_speed PRIVATE ${WARNINGS})
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(board_speed PRIVATE nlohmann_json::nlohmann_json)
set_target_properties(board_speed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sim/native)

# A small Cortex-M4 image for a test, from one assembly file (entry `reset`) linked at the
# start of flash: the target TARGET builds it, and OUT_VAR gets its path (empty without
# the chip's cross compiler; the caller's test then fails saying so).
find_program(TEST_IMAGE_CC arm-none-eabi-gcc)
function(add_test_image target source out_var)
  if(NOT TEST_IMAGE_CC)
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${target}.elf)
  add_custom_command(OUTPUT ${elf}
                     COMMAND ${TEST_IMAGE_CC} -mcpu=cortex-m4 -mthumb -g -nostdlib -nostartfiles
                             -Wl,-Ttext=0x08000000 -Wl,-e,reset -o ${elf} ${source}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${elf})
  set(${out_var} ${elf} PARENT_SCOPE)
endfunction()

foreach(dir tests sim/vboard sim/emu tools bench)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# How many of a test program's files are compiled as one: fewer for more parallel builds
# and quicker rebuilds of one file, more for less work in all.
set(TEST_UNITY_BATCH 8 CACHE STRING "test files compiled together as one (unity build)")

# The test programs' own code, in the sanitized build: without optimisation, which halves
# the build's longest compiles (gtest's macros); the firmware, the board and the CPUs they
# drive keep -O1 in their own libraries, so the long board runs stay fast. The same for the
# programs whose own code is little more than a command line (CLI11's templates): the
# client, the speed gauge and the bare gdb board.
function(lighter_test_builds dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs MATCHES "GTest::gtest")
      target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
      # gtest's header, parsed once per program rather than once per file: in the tests'
      # own files, not in the firmware or board sources some programs compile again. Only
      # where there are three or more of them: the precompiled header costs about as much
      # as four parses of the header, and saves about a third of one per file that uses it.
      get_target_property(sources ${target} SOURCES)
      set(own "")
      set(others "")
      foreach(source ${sources})
        if(source MATCHES "^\\$<")
          continue()  # another target's objects
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
        cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
        if(rel MATCHES "^(.*/)?tests/")
          list(APPEND own ${source})
        else()
          list(APPEND others ${source})
        endif()
      endforeach()
      list(LENGTH own n_own)
      if(n_own GREATER_EQUAL 3)
        target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
        foreach(source ${others})
          set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
                                      SKIP_PRECOMPILE_HEADERS ON)
        endforeach()
      endif()
      # And the tests' own files compiled a few at a time, as one file: each of them alone
      # emits the same gtest and board templates again, which costs more than its tests do
      # (five of them: 25 s apart, 7 s together). GCC's warning about a class built on a
      # type of an unnamed namespace is for headers, and the files a batch includes are not.
      if(n_own GREATER_EQUAL 2)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                              UNITY_BUILD_BATCH_SIZE ${TEST_UNITY_BATCH})
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endif()
        foreach(source ${others})
          set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
                                      SKIP_UNITY_BUILD_INCLUSION ON)
        endforeach()
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    lighter_test_builds(${sub})
  endforeach()
endfunction()
if(SANITIZE)
  lighter_test_builds(${CMAKE_SOURCE_DIR})
  foreach(target rtcctl board_speed gdb_board)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    endif()
  endforeach()
  # vboard's page server and the page's messages: Beast and JSON templates, none of the
  # board's loop. Unoptimised, the server (the build's longest compile) takes half the time.
  # main.cpp stays optimised: the session's hooks and log lines it defines run every slice.
  if(TARGET vboard_web)
    target_compile_options(vboard_web PRIVATE $<$<CONFIG:Debug>:-O0>)
  endif()
endif()
