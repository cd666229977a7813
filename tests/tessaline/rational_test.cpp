/*
 * Compares boost::rational over int, long and long long with plain integers, operands in either
 * order, so a comparison operator that called itself without end would fail here.
 */
#include <gtest/gtest.h>

#include "tessaline/rational.hpp"

namespace {

TEST(Rational, ComparesWithIntegersWithoutRecursing) {
    boost::rational<long> const third(1, 3), zero(0), two(2);
    boost::rational<int> const one(1);
    EXPECT_TRUE(zero == 0);
    EXPECT_TRUE(0 == zero);
    EXPECT_FALSE(third == 0);
    EXPECT_TRUE(third != 0);
    EXPECT_TRUE(0 != third);
    EXPECT_TRUE(two == 2L);
    EXPECT_FALSE(two != 2);
    EXPECT_TRUE(one == 1);
    EXPECT_TRUE(1 != boost::rational<int>(1, 2));
    EXPECT_TRUE(boost::rational<long long>(6, 3) == 2);
}

}  // namespace
