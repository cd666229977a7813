// Plain comparisons of boost::rational with integers, which Boost 1.74's own recurse under C++20.
#pragma once

#include <boost/rational.hpp>

// Boost 1.74 lets C++20's reversed comparison candidates pick its own mixed
// rational/integer operator== again from inside itself, so `r == 0` or `r != 1`
// recurses until the stack runs out. Plain (non-template) overloads win overload
// resolution before any reversed candidate is looked at, so these end the loop for
// the rational types the engine uses. Include this header instead of boost's.
namespace boost {

#define TESSALINE_RATIONAL_INTEGER_EQ(Int, Arg)                              \
    inline constexpr bool operator==(rational<Int> const& r, Arg i) {        \
        return r.denominator() == 1 && r.numerator() == static_cast<Int>(i); \
    }                                                                        \
    inline constexpr bool operator!=(rational<Int> const& r, Arg i) {        \
        return !(r == i);                                                    \
    }

TESSALINE_RATIONAL_INTEGER_EQ(int, int)
TESSALINE_RATIONAL_INTEGER_EQ(long, int)
TESSALINE_RATIONAL_INTEGER_EQ(long, long)
TESSALINE_RATIONAL_INTEGER_EQ(long long, int)
TESSALINE_RATIONAL_INTEGER_EQ(long long, long long)

#undef TESSALINE_RATIONAL_INTEGER_EQ

}  // namespace boost
