// The wide multiply-divide under board time: the products of long spans and clock rates
// pass 64 bits, on every host, with or without a 128-bit integer in its compiler.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "time.hpp"

using namespace sim;

namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

struct WideCase {
    std::uint64_t a, b, d;
    bool up;
    std::uint64_t want;
};

// Expected values worked out with exact integers.
const WideCase kWide[] = {
    {1, 1, 1, false, 1},
    {kMax, kMax, kMax, false, kMax},
    {kMax, kMax, 1, false, 1},  // the quotient modulo 2^64
    {std::uint64_t{1} << 40, sec, 180'000'000, false, 6108397932088888},
    // A divisor over 2^63: the remainder's shift carries out of 64 bits.
    {(std::uint64_t{1} << 63) + 5, 3, (std::uint64_t{1} << 63) + 1, false, 3},
    {(std::uint64_t{1} << 63) + 5, 3, (std::uint64_t{1} << 63) + 1, true, 4},
    {123456789012345678, 987654321, sec, true, 121932631124829},
    {4, 1, 2, true, 2},  // exact: nothing to round
};

TEST(WideTime, ByPartsGivesTheExactQuotient) {
    for (const WideCase& c : kWide) {
        EXPECT_EQ(mul_div_by_parts(c.a, c.b, c.d, c.up), c.want)
            << c.a << " * " << c.b << " / " << c.d << (c.up ? " up" : "");
        EXPECT_EQ(mul_div(c.a, c.b, c.d, c.up), c.want) << c.a << " * " << c.b << " / " << c.d;
    }
}

// Where the compiler has a 128-bit integer, both ways agree on many operands of every size.
TEST(WideTime, ByPartsAgreesWithTheCompilersWideIntegers) {
#ifdef __SIZEOF_INT128__
    std::mt19937_64 rng(20261221);
    for (int i = 0; i < 20000; ++i) {
        const unsigned shift = static_cast<unsigned>(rng() % 64);
        const std::uint64_t a = rng(), b = rng() >> shift, d = (rng() >> (rng() % 64)) | 1u;
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        ASSERT_EQ(mul_div_by_parts(a, b, d), static_cast<std::uint64_t>(p / d))
            << a << " * " << b << " / " << d;
        ASSERT_EQ(mul_div_by_parts(a, b, d, true),
                  static_cast<std::uint64_t>(p / d + (p % d != 0 ? 1 : 0)))
            << a << " * " << b << " / " << d;
    }
#else
    GTEST_SKIP() << "this compiler has no 128-bit integer to compare with";
#endif
}

// Board time past the spans whose products fit in 64 bits.
TEST(WideTime, LongSpansConvertExactly) {
    EXPECT_EQ(cycles_to_time(100'000'000'000, 180'000'000), Time{555555555555555});
    EXPECT_EQ(time_to_cycles(200ull * 86400 * sec, 180'000'000), 3110400000000000u);
}

}  // namespace
