// The heap limit behind _sbrk: it may grow up to the stack reservation and not one byte
// further, and a refused request leaves the break where it was.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "heap_break.hpp"

namespace {

// The chip's figures: heap from _end, limit _Min_Stack_Size below _estack.
constexpr std::uintptr_t kBase = 0x20000100;
// 0x2001FC00, which leaves 0x1FB00 (129792) bytes between kBase and the limit.
constexpr std::uintptr_t kLimit = 0x20020000 - 0x400;

struct Case {
    const char* what;
    std::uintptr_t brk;
    std::ptrdiff_t incr;
    bool granted;
};

constexpr std::ptrdiff_t kMax = std::numeric_limits<std::ptrdiff_t>::max();
// Has no positive counterpart in its type, so code that negates the request to get a size would
// overflow.
constexpr std::ptrdiff_t kMin = std::numeric_limits<std::ptrdiff_t>::min();

// Each row starts from its own break, so their order doesn't matter. Taking 65 from kBase + 64
// would end one byte below the heap's start, hence the refusal.
const Case kCases[] = {
    {"nothing asked", kBase, 0, true},
    {"a small block", kBase, 64, true},
    {"up to the limit exactly", kBase, static_cast<std::ptrdiff_t>(kLimit - kBase), true},
    {"one byte past the limit", kBase, static_cast<std::ptrdiff_t>(kLimit - kBase + 1), false},
    {"one byte at the limit", kLimit, 1, false},
    {"zero at the limit", kLimit, 0, true},
    {"a size that would wrap the address space", kBase + 16, kMax, false},
    {"giving memory back", kBase + 64, -64, true},
    {"giving back more than was taken", kBase + 64, -65, false},
    {"the most negative request", kBase + 64, kMin, false},
};

TEST(HeapBreak, GrowsUpToTheStackReservationOnly) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::uintptr_t brk = c.brk;
        // A marker that shows whether a refused call wrote to prev.
        std::uintptr_t prev = 0xDEAD;
        const bool granted = startup::move_break(brk, c.incr, kBase, kLimit, prev);
        EXPECT_EQ(granted, c.granted);
        if (granted) {
            EXPECT_EQ(prev, c.brk);
            // A negative increment converts to a large unsigned value and the sum wraps: kBase +
            // 64 with -64 gives kBase.
            EXPECT_EQ(brk, c.brk + static_cast<std::uintptr_t>(c.incr));
        } else {
            EXPECT_EQ(brk, c.brk) << "a refused request moved the break";
            EXPECT_EQ(prev, 0xDEADu);
        }
    }
}

TEST(HeapBreak, SuccessiveBlocksFillTheHeapThenStop) {
    std::uintptr_t brk = kBase;
    std::uintptr_t prev = 0;
    std::uintptr_t expected = kBase;
    int blocks = 0;
    // brk carries over from one call to the next, and only a refusal ends the loop.
    while (startup::move_break(brk, 1000, kBase, kLimit, prev)) {
        EXPECT_EQ(prev, expected);
        expected += 1000;
        ++blocks;
    }
    // 129792 / 1000 gives 129 blocks with 792 bytes left over, too few for another.
    EXPECT_EQ(blocks, static_cast<int>((kLimit - kBase) / 1000));
    EXPECT_LE(brk, kLimit);
    EXPECT_GT(brk + 1000, kLimit);
}

}  // namespace
