// The heap behind malloc: blocks taken from the program break one after the other. The
// firmware allocates nothing at run time; only the C library's formatted print refers to
// the allocator (for growing strings, which sprintf never makes), and a general allocator
// would cost more flash than the rest of the system layer. So a freed block is not given
// out again; a request the break cannot grant fails as the C library's would, with a null
// result (errno ENOMEM from _sbrk). Kept apart from the C names so that it can be checked
// off the chip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace startup {

// Every block is aligned for any type and starts with one header word pair that holds
// the size the caller asked for, which realloc needs.
inline constexpr std::size_t kBlockAlign = 8;
inline constexpr std::size_t kBlockHeader = 8;

// `sbrk(incr)` moves the break as _sbrk does: the old break, or (void*)-1 when refused.
template <class Sbrk>
void* bump_alloc(std::size_t n, Sbrk sbrk) {
    constexpr std::size_t kMost = PTRDIFF_MAX - kBlockHeader - 2 * kBlockAlign;
    if (n > kMost) return nullptr;
    const auto here = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::size_t pad = (kBlockAlign - here % kBlockAlign) % kBlockAlign;
    const std::size_t body = (n + kBlockAlign - 1) & ~(kBlockAlign - 1);
    void* const got = sbrk(static_cast<std::ptrdiff_t>(pad + kBlockHeader + body));
    if (got == reinterpret_cast<void*>(-1)) return nullptr;
    auto* const header = reinterpret_cast<std::size_t*>(static_cast<char*>(got) + pad);
    *header = n;
    return reinterpret_cast<char*>(header) + kBlockHeader;
}

inline std::size_t block_size(const void* p) {
    return *reinterpret_cast<const std::size_t*>(static_cast<const char*>(p) - kBlockHeader);
}

// C's realloc: a null block is a new one; size 0 frees; a block that already holds `n`
// bytes is kept; otherwise the contents move to a new block (the old one stays taken if
// that fails).
template <class Sbrk, class Copy>
void* bump_realloc(void* p, std::size_t n, Sbrk sbrk, Copy copy) {
    if (p == nullptr) return bump_alloc(n, sbrk);
    if (n == 0) return nullptr;
    const std::size_t old = block_size(p);
    if (n <= old) return p;
    void* const q = bump_alloc(n, sbrk);
    if (q != nullptr) copy(q, p, old);
    return q;
}

}  // namespace startup
