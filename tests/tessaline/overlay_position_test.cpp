/*
 * These tables cover how an overlay position goes from text to pixels. Two readers turn text into
 * an optional number, one lenient for configuration and one stricter for HTTP, and
 * resolve_position then scales or truncates that number against a size.
 */
#include "tessaline/overlay_position.hpp"

#include <climits>
#include <optional>

#include <gtest/gtest.h>

namespace ov = zq::korvalis::tessaline::overlay;

namespace {

// A percentage is divided by 100, and the entire text must be a finite number, so trailing
// characters or a leading space give no value. The expected fractions are exact in binary, which
// allows comparison without a tolerance.
TEST(OverlayPosition, ConfiguredValuesAreNumbersOrPercentages) {
    struct Case {
        char const* text;
        std::optional<double> value;
    } const cases[] = {
        {"50%", 0.5},
        {"0.5", 0.5},
        {"100%", 1.0},
        {"1", 1.0},
        {"1e2", 100.0},
        {"-10", -10.0},
        {"+5", 5.0},
        {"-12.5%", -0.125},
        {"abc", std::nullopt},
        {"5px", std::nullopt},
        {"50%%", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"", std::nullopt},
        {"%", std::nullopt},
        {" 5", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ov::read_position(c.text), c.value) << '"' << c.text << '"';
}

// Exponents, a plus sign and a dot without digits on both sides are refused here, though "+5"
// passes as a configured value.
TEST(OverlayPosition, HttpValuesArePlainDecimals) {
    struct Case {
        char const* text;
        std::optional<double> value;
    } const cases[] = {
        {"50%", 0.5},         {"-12.5%", -0.125},   {"96", 96.0},         {"0.5", 0.5},          {"1e3", std::nullopt},
        {"+5", std::nullopt}, {".5", std::nullopt}, {"5.", std::nullopt}, {"5px", std::nullopt}, {"", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ov::read_http_position(boost::optional<std::string>(c.text)), c.value) << '"' << c.text << '"';
    EXPECT_EQ(ov::read_http_position(boost::none), std::nullopt);
}

// 1 means the full size, 128, while 1.5 is already pixels and is cut to 1. Fractions are cut
// towards zero too: -0.1 * 128 = -12.8 gives -12. Values beyond the int range stop at its limits.
TEST(OverlayPosition, UpToOneIsAFractionAndBeyondPixels) {
    struct Case {
        double value;
        int size, pixels;
    } const cases[] = {
        {0.5, 128, 64},    {1, 128, 128},        {1.5, 128, 1},         {-0.1, 128, -12},
        {-100, 128, -100}, {1e12, 128, INT_MAX}, {-1e12, 128, INT_MIN},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ov::resolve_position(c.value, c.size), c.pixels) << c.value;
}

}  // namespace
