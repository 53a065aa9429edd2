// The chip image's own memory primitives, against the host C library's on the same
// bytes: every alignment of both ends, lengths around a word, and moves that overlap
// from either side.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "mem_small.hpp"

namespace {

// Runs each primitive and its C library counterpart on identical data, then compares the results.
// For the writing functions the whole 64-byte buffers are compared, so a stray write outside the
// requested range shows up as well as a wrong byte inside it. Each case builds fresh buffers, so
// no case sees another's writes. The searching and comparing functions are checked by returned
// pointer or by sign.
constexpr std::size_t kSpan = 64;

struct Buffers {
    alignas(8) std::array<unsigned char, kSpan> ours{};
    alignas(8) std::array<unsigned char, kSpan> host{};
    // Bytes 1 to 64 are all different, so a byte that lands in the wrong place can't pass for the
    // right one.
    Buffers() {
        std::iota(ours.begin(), ours.end(), static_cast<unsigned char>(1));
        host = ours;
    }
};

TEST(MemSmall, CopyMatchesTheLibraryForEveryAlignmentAndLength) {
    alignas(8) std::array<unsigned char, kSpan> src{};
    // Values 100 to 163 share none with the destination's 1 to 64, so copied and untouched bytes
    // can't be confused.
    std::iota(src.begin(), src.end(), static_cast<unsigned char>(100));
    for (std::size_t d = 0; d < 4; ++d) {
        for (std::size_t s = 0; s < 4; ++s) {
            // The furthest byte touched is at 3 + 48 - 1 = 50, inside the 64-byte arrays.
            for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 31u, 48u}) {
                Buffers b;
                EXPECT_EQ(startup::copy_forward(&b.ours[d], &src[s], n), &b.ours[d]);
                std::memcpy(&b.host[d], &src[s], n);
                EXPECT_EQ(b.ours, b.host) << "dst+" << d << " src+" << s << " n " << n;
            }
        }
    }
}

struct Overlap {
    const char* what;
    std::size_t dst, src, n;
};

// Offsets into one buffer. With the destination above an overlapping source, an ascending copy
// would overwrite source bytes before reading them; below it, a descending one would.
const Overlap kMoves[] = {
    {"destination one byte above the source", 9, 8, 20},
    {"destination one word above the source", 12, 8, 20},
    {"destination one byte below the source", 7, 8, 20},
    {"destination one word below, both aligned", 4, 8, 20},
    {"the same place", 8, 8, 20},
    {"adjacent, not overlapping", 28, 8, 20},
    {"destination at the source's last byte", 27, 8, 20},
    {"nothing to move", 9, 8, 0},
};

TEST(MemSmall, MoveMatchesTheLibraryWhereTheRangesOverlap) {
    for (const auto& c : kMoves) {
        Buffers b;
        EXPECT_EQ(startup::move_bytes(&b.ours[c.dst], &b.ours[c.src], c.n), &b.ours[c.dst]);
        std::memmove(&b.host[c.dst], &b.host[c.src], c.n);
        EXPECT_EQ(b.ours, b.host) << c.what;
    }
}

TEST(MemSmall, FillWritesTheLowByteOnlyAndOnlyInRange) {
    Buffers b;
    // 0x1A5 cut to a byte is 0xA5, and bytes 3 to 12 are filled, starting and ending off a word
    // boundary.
    EXPECT_EQ(startup::fill_bytes(&b.ours[3], 0x1A5, 10), &b.ours[3]);
    std::memset(&b.host[3], 0x1A5, 10);
    EXPECT_EQ(b.ours, b.host);
    EXPECT_EQ(b.ours[3], 0xA5);
}

TEST(MemSmall, FindStopsAtTheFirstMatchInsideTheRange) {
    // The zero at index 3 is ordinary data: the 'C' after it and 0xC1 at index 5 are there to be
    // told apart from earlier matches and from 0x41.
    const unsigned char text[] = {'R', 'T', 'C', 0, 'C', 0xC1, 0x41, 0};
    EXPECT_EQ(startup::find_byte(text, 'C', sizeof text), &text[2]);
    EXPECT_EQ(startup::find_byte(text, 0, sizeof text), &text[3]);
    EXPECT_EQ(startup::find_byte(text, 'C', 2), nullptr);               // only past the range
    EXPECT_EQ(startup::find_byte(text, 0x1C1, sizeof text), &text[5]);  // as unsigned char
    EXPECT_EQ(startup::find_byte(text, 'Z', sizeof text), nullptr);
    EXPECT_EQ(startup::find_byte(text, 'R', 0), nullptr);
}

}  // namespace

namespace {

// memcmp promises only the sign of its result, so magnitudes may differ between the two
// implementations.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(MemSmall, CompareOrdersAsUnsignedBytesLikeTheLibrary) {
    // The arrays first differ at index 6, where a is greater, and again at index 7, where b is. A
    // comparison that let the last difference decide would fail at n = 8.
    const unsigned char a[] = {'R', 'T', 'C', ' ', 'C', '0', 0x80, 1};
    const unsigned char b[] = {'R', 'T', 'C', ' ', 'C', '0', 0x7F, 2};
    for (std::size_t n = 0; n <= sizeof a; ++n) {
        EXPECT_EQ(sign(startup::compare_bytes(a, b, n)), sign(std::memcmp(a, b, n))) << n;
        EXPECT_EQ(sign(startup::compare_bytes(b, a, n)), sign(std::memcmp(b, a, n))) << n;
    }
    // Read as signed char, 0x80 would be -128 and the order would be reversed.
    EXPECT_GT(startup::compare_bytes(a, b, sizeof a), 0) << "0x80 sorts above 0x7F";
}

}  // namespace
