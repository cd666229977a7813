/*
 * Checks the parsing of one complete header block, blank line included. The fixture keeps the text
 * and the parser together, since results are ranges inside that text, and its helpers copy them
 * into strings for comparison. A block either parses, or throws Bad for text that cannot be valid,
 * or Incomplete for text that stops too early. Host, Content-Type and Content-Length are only
 * decoded, while Connection, Cookie and Range can be decoded and also listed among the ordinary
 * headers.
 */
#include "utility/http/headersparser.hpp"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

using utility::http::HeadersParser;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Parses one block; the text lives as long as the fixture, as the results point into it.
class Headers : public testing::Test {
protected:
    // The text is stored before parsing because the results point into _text, not into the
    // argument. The fresh parser drops the previous block's results, whose text has just been
    // replaced.
    const HeadersParser& parse(std::string text) {
        _text = std::move(text);
        _h = HeadersParser{};
        _h.parse(_text.data(), _text.data() + _text.size());
        return _h;
    }

    // Only Bad is caught, so a block that throws Incomplete instead fails the test as well.
    void expect_bad(std::string text) {
        _text = std::move(text);
        _h = HeadersParser{};
        try {
            _h.parse(_text.data(), _text.data() + _text.size());
            ADD_FAILURE() << "accepted: " << _text;
        } catch (const HeadersParser::Bad& e) {
            EXPECT_STREQ(e.what(), "Bad http headers");
        }
    }

    Pairs headers() const {
        Pairs out;
        for (const auto& [n, v] : _h.headers())
            out.emplace_back(n.str(), v.str());
        return out;
    }

    Pairs cookies() const {
        Pairs out;
        for (const auto& [n, v] : _h.cookies())
            out.emplace_back(n.str(), v.str());
        return out;
    }

    std::vector<std::string> tokens() const {
        std::vector<std::string> out;
        for (const auto& t : _h.connection_tokens())
            out.push_back(t.str());
        return out;
    }

    std::string _text;
    HeadersParser _h;
};

TEST_F(Headers, EmptyBlockIsOnlyTheBlankLine) {
    for (const char* block : {"\r\n", "\n"}) {
        parse(block);
        EXPECT_TRUE(_h.headers().empty());
        // An absent length must be told apart from a length of 0.
        EXPECT_FALSE(_h.has_content_length());
    }
}

TEST_F(Headers, RejectedBlocks) {
    // An ordinary header, Host, Content-Type and Range need a blank after the colon. Cookie and
    // Connection may go without it, as later tests show, but then a value that is not wholly well
    // formed rejects the block, while behind a blank the same kind of fault only ends the list.
    for (const char* block : {
             "X:\r\n\r\n",    // no blank after the colon
             "X :a\r\n\r\n",  // blank before the colon
             "Host:a\r\n\r\n",
             "Content-Type:a\r\n\r\n",
             "Range:bytes=1-2\r\n\r\n",
             " X: a\r\n\r\n",  // continuation without a header
             ":a\r\n\r\n",
             "X: a\rb\r\n\r\n",  // CR without LF
             "X: \xc3\xa9\r\n\r\n",
             "X: a\x01\r\n\r\n",
             "X: a\x7f\r\n\r\n",
             "X\x80: a\r\n\r\n",
             "X: \xd0 \r\n\r\n",  // cyrillic lead byte before a blank
             "Cookie:a\r\n\r\n",
             "Cookie:a=1;\r\n\r\n",
             "Connection:foo bar\r\n\r\n",
             "Connection:\r\n\r\n",
             "Content-Length: -1\r\n\r\n",
             "Content-Length: +1\r\n\r\n",
             "Content-Length: 1 2\r\n\r\n",
             "Content-Length: \r\n\r\n",
             "Content-Length: 5\r\n 6\r\n\r\n",
             "Content-Length: \xd0\xb0\r\n\r\n",
             "X: a\r\n\r\nbody",  // text after the blank line
             "X: a\r\n\r\n\r\n",
         })
        expect_bad(block);
}

TEST_F(Headers, IncompleteBlocks) {
    // Each block is the beginning of a valid one; the last lacks nothing but its final LF.
    for (const char* block : {"", "X: a\r\n", "X: a", "X", "X:", "X: a\r\n\r"}) {
        _text = block;
        HeadersParser h{};
        try {
            h.parse(_text.data(), _text.data() + _text.size());
            ADD_FAILURE() << "accepted: " << block;
        } catch (const HeadersParser::Incomplete& e) {
            EXPECT_STREQ(e.what(), "Incomplete http headers");
        }
    }
}

TEST_F(Headers, OrdinaryHeadersKeepOrderAndTrimmedValues) {
    parse("A: 1\r\nB:\t two  words \t\r\nA: 3\r\nC: \r\nD:  \t \r\n\r\n");
    // Blanks are trimmed only at the ends of a value, and a value of nothing but blanks is listed
    // as empty.
    EXPECT_EQ(headers(), (Pairs{{"A", "1"}, {"B", "two  words"}, {"A", "3"}, {"C", ""}, {"D", ""}}));
}

TEST_F(Headers, FoldedValueSpansTheRawText) {
    // A value runs from its first to its last character that is not blank, across folds. So A
    // keeps the line break inside it, B gains nothing from a blank continuation, and C starts only
    // on its second line.
    parse("A: x\r\n y\r\nB: z\r\n  \r\nC: \r\n w\r\n\r\n");
    EXPECT_EQ(headers(), (Pairs{{"A", "x\r\n y"}, {"B", "z"}, {"C", "w"}}));
}

TEST_F(Headers, CyrillicPairsAreValueText) {
    // In B the CR directly behind the lead byte counts as the second half of a pair, so it stays
    // in the value, and the next CR LF ends the line.
    parse("A: \xd0\xb0\xd1\x8f\r\nB: \xd0\r\r\n\r\n");
    EXPECT_EQ(headers(), (Pairs{{"A", "\xd0\xb0\xd1\x8f"}, {"B", "\xd0\r"}}));
}

TEST_F(Headers, HostAndContentTypeAreDecodedNotListed) {
    // A repeated Host replaces the earlier one. Hostname only shares its beginning with Host and
    // is listed like any other header.
    parse("host: h1\r\nHOST:\th2\r\nContent-TYPE: text/plain\r\nHostname: x\r\n\r\n");
    EXPECT_EQ(_h.host().str(), "h2");
    EXPECT_EQ(_h.content_type().str(), "text/plain");
    EXPECT_EQ(headers(), (Pairs{{"Hostname", "x"}}));
}

struct LengthCase {
    std::string block;
    uint64_t length;
    bool invalid;
};

// Joins the parsing fixture with a table of cases, as TEST_P needs a parameter that the plain
// fixture does not have.
class ContentLength : public Headers, public testing::WithParamInterface<LengthCase> {};

TEST_P(ContentLength, Decoded) {
    const LengthCase& c = GetParam();
    parse(c.block);
    EXPECT_TRUE(_h.has_content_length());
    EXPECT_EQ(_h.content_length64(), c.length);
    // The short form keeps the low 32 bits: 4294967306 is 2^32 + 10, so it gives 10 here. Only
    // content_length64() shows the whole number.
    EXPECT_EQ(_h.content_length(), static_cast<uint32_t>(c.length));
    EXPECT_EQ(_h.content_length_invalid(), c.invalid);
    EXPECT_TRUE(_h.headers().empty());
}

// A doubtful length does not throw, so a caller has to look at content_length_invalid(). Of two
// different lengths the last is kept, 6 after 5. For 2^64 the twentieth digit would overflow, so
// the value stays at the first nineteen digits.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentLength,
    testing::Values(LengthCase{"Content-Length: 007\r\n\r\n", 7, false},
                    LengthCase{"content-length:12\r\n\r\n", 12, false},
                    LengthCase{"Content-Length: \t 10 \t\r\n\r\n", 10, false},
                    LengthCase{"Content-Length: 4294967306\r\n\r\n", 4294967306ull, false},
                    LengthCase{"Content-Length: 18446744073709551615\r\n\r\n", 18446744073709551615ull, false},
                    LengthCase{"Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 5, false},
                    LengthCase{"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 6, true},
                    LengthCase{"Content-Length: 18446744073709551616\r\n\r\n", 1844674407370955161ull, true}));

TEST_F(Headers, ConnectionOptions) {
    struct Case {
        const char* block;
        bool close;
        bool keepalive;
        std::vector<std::string> tokens;
        bool listed;
    };
    // The words close and keep-alive set flags and are not stored as tokens; a longer word such as
    // closed does neither. Reading stops at the first fault and keeps what came before, so "a,,b"
    // yields a. Flags of several Connection headers add up. A header without a blank after the
    // colon is decoded but not listed.
    const Case cases[] = {
        {"Connection: close, Upgrade\r\n\r\n", true, false, {"Upgrade"}, true},
        {"Connection: foo,bar , baz\r\n\r\n", false, false, {"foo", "bar"}, true},
        {"Connection: closed\r\n\r\n", false, false, {}, true},
        {"Connection: xclose, keep-alivex\r\n\r\n", false, false, {}, true},
        {"Connection: Keep-Alive\r\n\r\n", false, true, {}, true},
        {"Connection: close , x\r\n\r\n", true, false, {"x"}, true},
        {"Connection: ,x\r\n\r\n", false, false, {}, true},
        {"Connection: a,,b\r\n\r\n", false, false, {"a"}, true},
        {"Connection: a,\r\n\r\n", false, false, {"a"}, true},
        {"Connection: a,\r\n b\r\n\r\n", false, false, {"a", "b"}, true},
        {"Connection: a b\r\n\r\n", false, false, {"a"}, true},
        {"Connection: a;b, c\r\n\r\n", false, false, {}, true},
        {"Connection:close\r\n\r\n", true, false, {}, false},
        {"Connection:\r\n close, te\r\n\r\n", true, false, {"te"}, false},
        {"Connection: close\r\nConnection: keep-alive\r\n\r\n", true, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        parse(c.block);
        EXPECT_EQ(_h.connection_close(), c.close);
        EXPECT_EQ(_h.connection_keepalive(), c.keepalive);
        EXPECT_EQ(tokens(), c.tokens);
        EXPECT_EQ(_h.headers().empty(), !c.listed);
    }
}

TEST_F(Headers, Cookies) {
    struct Case {
        const char* block;
        Pairs cookies;
    };
    // The first fault ends the list but keeps the cookies before it: "a=1;;b=2" gives only a. An
    // unquoted empty value is such a fault, a quoted one is not. Quotes are removed only when they
    // enclose the whole value. A fold can separate two cookies where a plain blank cannot.
    const Case cases[] = {
        {"Cookie: a=1; b=2\r\n\r\n", {{"a", "1"}, {"b", "2"}}},
        {"Cookie: a=\"x;y\"; b=\"\"\r\n\r\n", {{"a", "x;y"}, {"b", ""}}},
        {"Cookie: a=\r\n\r\n", {}},
        {"Cookie: a=1;;b=2\r\n\r\n", {{"a", "1"}}},
        {"Cookie: a =1 ;b=x,y=\"z\"\r\n\r\n", {{"a", "1"}, {"b", "x,y=\"z\""}}},
        {"Cookie: a\t=1\r\n\r\n", {}},
        {"Cookie: a=1\r\n b=2\r\n\r\n", {{"a", "1"}, {"b", "2"}}},
        {"Cookie: a=1\r\n ;b=2\r\n\r\n", {{"a", "1"}}},
        {"Cookie: a=1 b=2\r\n\r\n", {{"a", "1"}}},
        {"Cookie: a=\xd0\xb0; b=2\r\n\r\n", {}},
        {"Cookie:a=1\r\n\r\n", {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        parse(c.block);
        EXPECT_EQ(cookies(), c.cookies);
    }
    // Cookies of several headers are joined in order, though only the header with a blank after
    // its colon is listed.
    parse("Cookie: a=1; b=2\r\nCookie:c=3\r\n\r\n");
    EXPECT_EQ(headers(), (Pairs{{"Cookie", "a=1; b=2"}}));
    EXPECT_EQ(cookies(), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(Headers, Ranges) {
    using R = std::pair<boost::optional<int64_t>, boost::optional<int64_t>>;
    struct Case {
        const char* value;
        std::vector<R> ranges;
    };
    // An end too large for int64_t is cut to the maximum, while a start that large drops the whole
    // list. So does a range that ends before it starts: "bytes=0-1,5-4" loses 0-1 as well.
    const Case cases[] = {
        {"bytes=0-99", {{0, 99}}},
        {"bytes=100-", {{100, boost::none}}},
        {"bytes=-500", {{boost::none, 500}}},
        {"bytes=5-5", {{5, 5}}},
        {"bytes=0-1,5-6", {{0, 1}, {5, 6}}},
        {"bytes=0-1 , 5-6", {{0, 1}, {5, 6}}},
        {"bytes=0-1,5-6  ", {{0, 1}, {5, 6}}},
        {"bytes=,1-2,", {{1, 2}}},
        {"BYTES=1-2", {{1, 2}}},
        {"bytes=0-4294967296", {{0, 4294967296ll}}},
        {"bytes=1-2,3-99999999999999999999", {{1, 2}, {3, std::numeric_limits<int64_t>::max()}}},
        // A value that is not wholly a list of ranges names none, not the part of it
        // that looked like one.
        {"bytes=0x10-20", {}},
        {"bytes=7", {}},
        {"bytes=-", {}},
        {"bytes=", {}},
        {"bytes=1-2-3", {}},
        {"bytes=5-4", {}},
        {"bytes=0-1,5-4", {}},
        {"bytes=1-2;3-4", {}},
        {"bytes =1-2", {}},
        {"bytes= 1-2", {{1, 2}}},
        {"items=1-2", {}},
        {"bytes=99999999999999999999-1,2-3", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        parse(std::string("Range: ") + c.value + "\r\n\r\n");
        std::vector<R> got;
        for (const auto& r : _h.ranges())
            got.emplace_back(r._start, r._end);
        EXPECT_EQ(got, c.ranges);
        EXPECT_EQ(_h.has_ranges(), !c.ranges.empty());
        std::string trimmed = c.value;
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        // The header stays listed even when no range was taken from it.
        EXPECT_EQ(headers(), (Pairs{{"Range", trimmed}}));
    }
}

TEST_F(Headers, FortyHeadersKeptInOrder) {
    std::string block;
    Pairs expected;
    for (int i = 0; i < 40; ++i) {
        block += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
        expected.emplace_back("X-" + std::to_string(i), "v" + std::to_string(i));
    }
    parse(block + "\r\n");
    EXPECT_EQ(headers(), expected);
}

TEST_F(Headers, MapLowerCasesNamesAndKeepsTheFirst) {
    // Keys are stored in lower case but the name asked for is not converted, so "X-A" finds
    // nothing. Unlike the repeated Host, the first value wins here, and three headers make two
    // entries.
    parse("X-A: 1\r\nx-a: 2\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(_h.header("x-a"), std::string("1"));
    EXPECT_EQ(_h.header("accept"), std::string("*/*"));
    EXPECT_FALSE(_h.header("X-A"));
    EXPECT_FALSE(_h.header("missing"));
    EXPECT_EQ(_h.headers_map().size(), 2u);
}

TEST_F(Headers, PrintedFormHidesCredentials) {
    // Values that carry credentials print as ***, with their names left readable. The lower-case
    // proxy-authorization shows that case does not matter in choosing them.
    parse(
        "Host: h\r\nContent-Length: 3\r\nContent-Type: t\r\nX: y\r\nAuthorization: Basic c2VjcmV0\r\n"
        "Cookie: s=secret\r\nproxy-authorization: x\r\n\r\n");
    std::ostringstream os;
    os << _h;
    EXPECT_EQ(os.str(),
              "{ (Host: h) (Content-Length: 3) (Content-Type: t) (X: y) (Authorization: ***)"
              " (Cookie: ***) (proxy-authorization: ***)}");
}

}  // namespace
