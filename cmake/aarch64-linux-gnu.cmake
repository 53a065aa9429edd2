# Cross build of the host side for arm64 Linux: Debian's aarch64 cross compiler and the
# arm64 builds of the libraries, installed beside the machine's own (multiarch:
# scripts/cross-deps.sh arm64). The programs and tests it builds run here under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
# Where find_package and find_library look for arm64 builds (/usr/lib/aarch64-linux-gnu).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# ctest, and the test discovery after each link, run the arm64 programs through this. The
# loader is the arm64 C library's own (/lib/ld-linux-aarch64.so.1, multiarch): the cross
# compiler's copy under /usr/aarch64-linux-gnu is another build of it, and a loader from one
# build with the C library of another hangs the first thread a program starts.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
