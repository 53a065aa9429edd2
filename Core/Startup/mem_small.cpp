// The C names of the memory primitives (mem_small.hpp). The linker takes these before
// the C library's archive members, for the firmware and for the library alike.

// For the whole file, the header's functions included: a loop recognised as a copy or a
// fill would be compiled into a call of the very function it implements.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

#include "mem_small.hpp"

#include <cstddef>

extern "C" {

__attribute__((used)) void* memmove(void* dst, const void* src, std::size_t n) {
    return startup::move_bytes(dst, src, n);
}
// A move is a valid copy; one function keeps the flash and the stack small.
void* memcpy(void* dst, const void* src, std::size_t n) __attribute__((used, alias("memmove")));
__attribute__((used)) void* memset(void* dst, int value, std::size_t n) {
    return startup::fill_bytes(dst, value, n);
}
__attribute__((used)) int memcmp(const void* a, const void* b, std::size_t n) {
    return startup::compare_bytes(a, b, n);
}
__attribute__((used)) void* memchr(const void* src, int value, std::size_t n) {
    return startup::find_byte(src, value, n);
}
}
