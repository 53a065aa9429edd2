// The image's allocator over a program break of its own: every block aligned and
// holding what was asked, refusals leaving the break where it was, realloc's cases.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bump_heap.hpp"
#include "heap_break.hpp"

namespace {

// A heap of 256 bytes whose start is deliberately not 8-aligned.
struct Arena {
    // The alignment makes the offset certain: base always falls 4 past a multiple of 8, and 4 +
    // 256 uses up the 260 bytes.
    alignas(8) std::array<unsigned char, 260> bytes{};
    // These are addresses inside this very object, so a copied Arena would still point into the
    // old one.
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(bytes.data()) + 4;
    std::uintptr_t limit = base + 256;
    std::uintptr_t brk = base;
    // Follows the sbrk convention: the previous break on success, -1 on refusal. The returned
    // callable holds `this`, so the Arena must outlive it.
    auto sbrk() {
        return [this](std::ptrdiff_t incr) -> void* {
            std::uintptr_t prev = 0;
            if (!startup::move_break(brk, incr, base, limit, prev))
                return reinterpret_cast<void*>(-1);
            return reinterpret_cast<void*>(prev);
        };
    }
};

void* copy(void* d, const void* s, std::size_t n) {
    return std::memcpy(d, s, n);
}

TEST(BumpHeap, BlocksAreAlignedDistinctAndInsideTheHeap) {
    Arena a;
    // The odd sizes force padding before the next block, and size 0 must still give a block of its
    // own.
    const std::size_t sizes[] = {1, 0, 7, 8, 9, 24};
    std::uintptr_t end_of_last = a.base;
    for (std::size_t n : sizes) {
        auto* p = static_cast<unsigned char*>(startup::bump_alloc(n, a.sbrk()));
        ASSERT_NE(p, nullptr) << n;
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        EXPECT_EQ(at % startup::kBlockAlign, 0u) << n;
        EXPECT_GE(at, end_of_last + startup::kBlockHeader) << "overlaps the block before";
        EXPECT_LE(at + n, a.limit);
        EXPECT_EQ(startup::block_size(p), n);
        std::memset(p, 0xA5, n);
        end_of_last = at + n;
    }
}

TEST(BumpHeap, ARefusedRequestReturnsNullAndTakesNothing) {
    Arena a;
    ASSERT_NE(startup::bump_alloc(200, a.sbrk()), nullptr);
    const std::uintptr_t before = a.brk;
    // At most 56 of the 256 bytes are left after the first block, so 64 cannot fit, while the 8
    // asked for at the end can.
    EXPECT_EQ(startup::bump_alloc(64, a.sbrk()), nullptr);
    EXPECT_EQ(startup::bump_alloc(SIZE_MAX, a.sbrk()), nullptr);  // would wrap
    EXPECT_EQ(startup::bump_alloc(PTRDIFF_MAX, a.sbrk()), nullptr);
    EXPECT_EQ(a.brk, before);
    EXPECT_NE(startup::bump_alloc(8, a.sbrk()), nullptr) << "what is left is still given out";
}

TEST(BumpHeap, ReallocKeepsTheContents) {
    Arena a;
    auto* p = static_cast<char*>(startup::bump_realloc(nullptr, 5, a.sbrk(), copy));
    ASSERT_NE(p, nullptr);
    // Five bytes include the closing NUL, which the string comparisons below depend on.
    std::memcpy(p, "RTC0", 5);
    EXPECT_EQ(startup::bump_realloc(p, 3, a.sbrk(), copy), p) << "a smaller size fits in place";
    auto* q = static_cast<char*>(startup::bump_realloc(p, 40, a.sbrk(), copy));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_STREQ(q, "RTC0");
    EXPECT_EQ(startup::block_size(q), 40u);
    // q is read again below, so the test counts on this call leaving the block's contents in
    // place.
    EXPECT_EQ(startup::bump_realloc(q, 0, a.sbrk(), copy), nullptr) << "size 0 frees";
    EXPECT_EQ(startup::bump_realloc(q, 1000, a.sbrk(), copy), nullptr);
    EXPECT_STREQ(q, "RTC0") << "a refused growth leaves the block as it was";
}

}  // namespace
