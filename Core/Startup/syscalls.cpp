// The newlib system layer for a board with no file system and no console: the heap
// and stubs that say "not supported".
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bump_heap.hpp"
#include "heap_break.hpp"
#include "hw.hpp"

extern "C" {

// Defined by the linker script; only their addresses mean anything.
extern char _end;
extern std::uint32_t _estack;
extern char _Min_Stack_Size;

// The heap grows from _end and must leave the stack reservation below _estack free.
void* _sbrk(std::ptrdiff_t incr) {
    static std::uintptr_t heap_break = 0;
    const auto base = reinterpret_cast<std::uintptr_t>(&_end);
    const auto limit = reinterpret_cast<std::uintptr_t>(&_estack) -
                       reinterpret_cast<std::uintptr_t>(&_Min_Stack_Size);
    if (heap_break == 0) heap_break = base;
    std::uintptr_t prev = 0;
    if (!startup::move_break(heap_break, incr, base, limit, prev)) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    return reinterpret_cast<void*>(prev);
}

// The C library's allocator, reentrant forms (bump_heap.hpp). Taking their place here also
// keeps the library's own allocator out of the image.
struct _reent;
void* _malloc_r(_reent*, std::size_t n) {
    return startup::bump_alloc(n, _sbrk);
}
void _free_r(_reent*, void*) {}
void* _realloc_r(_reent*, void* p, std::size_t n) {
    return startup::bump_realloc(p, n, _sbrk, memcpy);
}

[[noreturn]] void _exit(int) {
    hw::trap("_exit");
}

int _kill(int, int) {
    errno = EINVAL;
    return -1;
}
int _getpid(void) {
    return 1;
}

int _close(int) {
    errno = EBADF;
    return -1;
}
int _read(int, char*, int) {
    errno = EBADF;
    return -1;
}
int _write(int, const char*, int) {
    errno = EBADF;
    return -1;
}
int _lseek(int, int, int) {
    errno = ESPIPE;
    return -1;
}
int _fstat(int, struct stat* st) {
    st->st_mode = S_IFCHR;
    return 0;
}
int _isatty(int) {
    return 1;
}

}  // extern "C"
