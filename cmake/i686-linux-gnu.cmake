# Cross build of the host side for 32-bit x86 Linux (Debian's i386): Debian's i686 cross
# compiler and the i386 builds of the libraries, installed beside the machine's own
# (multiarch: scripts/cross-deps.sh i386). An amd64 Linux kernel runs i386 programs
# itself, so the tests run here as they are, sanitizers included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_ASM_COMPILER i686-linux-gnu-gcc)
# Where find_package and find_library look for i386 builds (/usr/lib/i386-linux-gnu).
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
