// The C names of the memory primitives (mem_small.hpp). The linker takes these before
// the C library's archive members, for the firmware and for the library alike.
#include "mem_small.hpp"

#include <cstddef>

// The loops must stay loops: recognised as a copy or fill they would call themselves.
#define MEM_PRIMITIVE extern "C" __attribute__((used, optimize("no-tree-loop-distribute-patterns")))

MEM_PRIMITIVE void* memcpy(void* dst, const void* src, std::size_t n) {
    return startup::copy_forward(dst, src, n);
}
MEM_PRIMITIVE void* memmove(void* dst, const void* src, std::size_t n) {
    return startup::move_bytes(dst, src, n);
}
MEM_PRIMITIVE void* memset(void* dst, int value, std::size_t n) {
    return startup::fill_bytes(dst, value, n);
}
MEM_PRIMITIVE void* memchr(const void* src, int value, std::size_t n) {
    return startup::find_byte(src, value, n);
}
