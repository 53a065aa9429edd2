// Small memory primitives for the firmware and the C library's own calls (its formatted
// print moves, fills and searches through these). The library's versions are tuned for speed, four
// times the size; the firmware's largest copy is one 2048-byte message. Kept apart from
// the C names so that they can be checked off the chip, where the host's own would clash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace startup {

// A word the compiler may not assume is not some other type.
using alias_word = std::uint32_t __attribute__((may_alias, aligned(4)));

inline bool word_aligned(const void* a, const void* b) {
    return ((reinterpret_cast<std::uintptr_t>(a) | reinterpret_cast<std::uintptr_t>(b)) & 3u) == 0;
}

// Forward copy: words while both ends are aligned alike, then bytes. Also a correct
// move when dst is below src, since every byte is read before it can be overwritten.
[[gnu::always_inline]] inline void* copy_forward(void* dst, const void* src, std::size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (word_aligned(d, s)) {
        for (; n >= 4; n -= 4, d += 4, s += 4) {
            *reinterpret_cast<alias_word*>(d) = *reinterpret_cast<const alias_word*>(s);
        }
    }
    for (; n != 0; --n) *d++ = *s++;
    return dst;
}

// Overlap-safe: from the top down when the destination starts inside the source.
[[gnu::always_inline]] inline void* move_bytes(void* dst, const void* src, std::size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(s) >= n) {
        return copy_forward(dst, src, n);
    }
    while (n != 0) {
        --n;
        d[n] = s[n];
    }
    return dst;
}

inline void* fill_bytes(void* dst, int value, std::size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto b = static_cast<unsigned char>(value);
    for (; n != 0; --n) *d++ = b;
    return dst;
}

inline void* find_byte(const void* src, int value, std::size_t n) {
    const auto* s = static_cast<const unsigned char*>(src);
    const auto b = static_cast<unsigned char>(value);
    for (; n != 0; --n, ++s) {
        if (*s == b) return const_cast<unsigned char*>(s);
    }
    return nullptr;
}

// Compares as unsigned bytes, as C requires.
inline int compare_bytes(const void* a, const void* b, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (; n != 0; --n, ++p, ++q) {
        if (*p != *q) return *p - *q;
    }
    return 0;
}

}  // namespace startup
