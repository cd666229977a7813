/*
 * Pins down the text rules for playlist addresses with tables of inputs and results: two ways of
 * percent-encoding, suffix removal and the check of a host with an optional port.
 */
#include <gtest/gtest.h>

#include "tessaline/playlisturi.hpp"

namespace tl = zq::korvalis::tessaline;

// Encoding works on bytes with lower-case hex, so a two-byte UTF-8 letter gives two escapes. The
// last case passes its length explicitly, as the string would otherwise end at the zero byte.
TEST(PlaylistUri, PathElementsKeepSlashesAndEncodeTheRest) {
    struct Case {
        std::string text;
        std::string expected;
    } const cases[] = {
        {"news/hd", "news/hd"},
        {"720 p", "720%20p"},
        {"a~b", "a%7eb"},
        {"A-z_0.9", "A-z_0.9"},
        {"\xc3\xa9?&=%", "%c3%a9%3f%26%3d%25"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tl::encoder_url(c.text), c.expected) << c.text;
}

// Unlike path elements, query texts escape the slash and keep the tilde. A real plus becomes %2b,
// so it can't be confused with a blank.
TEST(PlaylistUri, QueryTextsTurnBlanksIntoPlus) {
    struct Case {
        std::string text;
        std::string expected;
    } const cases[] = {
        {"x y", "x+y"}, {"a~b-c.d_e", "a~b-c.d_e"}, {"a/b+c", "a%2fb%2bc"}, {"\xc3\xa9", "%c3%a9"}, {"", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tl::url_encode(c.text), c.expected) << c.text;
}

TEST(PlaylistUri, SnipExtRemovesOnlyATrailingSuffix) {
    EXPECT_EQ(tl::snip_ext("news.m3u8", ".m3u8"), "news");
    EXPECT_EQ(tl::snip_ext("news.m3u8.ts", ".m3u8"), "news.m3u8.ts");
    EXPECT_EQ(tl::snip_ext(".m3u8", ".m3u8"), "");
    EXPECT_EQ(tl::snip_ext("m3u8", ".m3u8"), "m3u8");
}

// A port, once a colon is given, must be a plain number from 1 to 65535.
TEST(PlaylistUri, OnlyPlainHostsAndPortsAreValid) {
    struct Case {
        std::string host;
        bool valid;
    } const cases[] = {
        {"example.com", true},
        {"example.com:8080", true},
        {"127.0.0.1:1", true},
        {"a-b.c:65535", true},
        {"", false},
        {":80", false},
        {"example.com:", false},
        {"example.com:0", false},
        {"example.com:65536", false},
        {"example.com:80x", false},
        {"example.com:80:81", false},
        {"ex\"ample.com", false},
        {"ex'ample.com", false},
        {"example.com/path", false},
        {"user@example.com", false},
        {"exa mple.com", false},
        {"[::1]:80", false},
        {std::string(254, 'a'), false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tl::valid_host(c.host), c.valid) << c.host;
}
