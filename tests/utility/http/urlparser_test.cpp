/*
 * Checks how a URL parser that accepts its text in pieces splits it into scheme, host, port, path,
 * arguments and fragment. A table pairs URLs with the fields they should yield, and each row runs
 * through two parameterised tests, one parsing the text whole and one cutting it at every pair of
 * positions. Parser state and expected row are both reduced to one comparable, printable value, so
 * a mismatch shows all fields at once. Two separate tests then feed pieces by hand to look at the
 * state between calls.
 */
#include "utility/http/urlparser.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using utility::http::UrlParser;

// The cases name only the fields they expect to be set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;
using Elements = std::vector<std::string>;

// One table row. The defaults describe the result for an empty URL, so a row names only what
// differs. Designated initializers must follow declaration order, so moving a field here means
// reordering the rows that use it.
struct Expected {
    std::string url;
    bool ok = true;
    bool done = true;
    UrlParser::Scheme scheme = UrlParser::SCHEME_NONE;
    std::string scheme_text;
    std::string domain;
    std::string host;
    uint16_t port = 0;
    std::string wholepath;
    Elements path;
    Args args;
    std::string fragment;
    bool bare_slash = false;
};

// What a parser holds, in a form that compares and prints whole.
struct Result {
    // Both of() overloads fill these members by position, so the order here and in the two brace
    // lists must change together; swapping neighbours of the same type, such as ok and done, would
    // still compile.
    bool ok, done;
    int scheme;
    std::string scheme_text, domain, host;
    uint16_t port;
    std::string wholepath;
    Elements path;
    Args args;
    std::string fragment;
    bool bare_slash;

    bool operator==(const Result&) const = default;

    // Copies the values out, because parse_whole() returns the result after its parser is
    // destroyed.
    static Result of(const UrlParser& u) {
        return {u.ok(),          u.done(),      u.scheme(),
                u.scheme_text(), u.domain(),    u.host(),
                u.port(),        u.wholepath(), Elements(u.path_cbegin(), u.path_cend()),
                u.args(),        u.fragment(),  u.bare_slash()};
    }

    static Result of(const Expected& e) {
        return {e.ok,   e.done,      e.scheme, e.scheme_text, e.domain,   e.host,
                e.port, e.wholepath, e.path,   e.args,        e.fragment, e.bare_slash};
    }

    // GoogleTest finds this operator by argument lookup and uses it to print both sides of a
    // failed comparison.
    friend std::ostream& operator<<(std::ostream& os, const Result& r) {
        os << "ok=" << r.ok << " done=" << r.done << " scheme=" << r.scheme << " text=" << r.scheme_text
           << " domain=" << r.domain << " host=" << r.host << " port=" << r.port << " whole=" << r.wholepath
           << " path=[";
        // Quotes keep the element "a b" distinguishable from the two elements "a" and "b".
        for (const auto& e : r.path)
            os << '"' << e << "\" ";
        os << "] args=[";
        for (const auto& [n, v] : r.args)
            os << n << '=' << v << ' ';
        return os << "] fragment=" << r.fragment << " bare=" << r.bare_slash;
    }
};

Result parse_whole(const std::string& url) {
    UrlParser u;
    // A third argument equal to the end of the piece says that no more text follows; with nullptr
    // the parser would leave a trailing host unstored.
    u.parse(url.data(), url.data() + url.size(), url.data() + url.size());
    return Result::of(u);
}

// Builds a row for rejected text. With path left empty, WholeText checks only the two flags.
Expected bad(std::string url) {
    Expected e;
    e.url = std::move(url);
    e.ok = false;
    e.done = false;
    return e;
}

std::vector<Expected> cases() {
    std::vector<Expected> v;
    auto add = [&v](Expected e) { v.push_back(std::move(e)); };
    add({.url = ""});
    add({.url = "/", .wholepath = "/", .bare_slash = true});
    add({.url = "/a/b?x=1&y=2#frag",
         .wholepath = "/a/b",
         .path = {"a", "b"},
         .args = {{"x", "1"}, {"y", "2"}},
         .fragment = "frag"});
    add({.url = "http://host:8080/p%20q/r?a=b+c",
         .scheme = UrlParser::SCHEME_HTTP,
         .domain = "host",
         .host = "host:8080",
         .port = 8080,
         .wholepath = "/p%20q/r",
         .path = {"p q", "r"},
         .args = {{"a", "b c"}}});
    // The whole path keeps its escapes while the elements are decoded. In arguments '+' becomes a
    // space, %41%4a becomes "AJ", and a repeated name keeps both entries in order.
    add({.url = "/p%20q/r?a=b+c&a=%41%4a",
         .wholepath = "/p%20q/r",
         .path = {"p q", "r"},
         .args = {{"a", "b c"}, {"a", "AJ"}}});
    // Empty segments produce no element, and the trailing slash shows up only as bare_slash.
    add({.url = "/a//b/", .wholepath = "/a//b/", .path = {"a", "b"}, .bare_slash = true});
    add({.url = "/a/./b/../c", .wholepath = "/a/./b/../c", .path = {"a", ".", "b", "..", "c"}});
    // Splitting comes before decoding, so an escaped slash stays inside its element.
    add({.url = "/c%2Fd", .wholepath = "/c%2Fd", .path = {"c/d"}});
    // The explicit length 3 is needed because a string built from the bare literal would stop at
    // the zero byte and hold just "p".
    add({.url = "/p%00x", .wholepath = "/p%00x", .path = {std::string("p\0x", 3)}});
    add({.url = "/a+b:c", .wholepath = "/a+b:c", .path = {"a+b:c"}});
    add(bad("/p%zz"));
    add(bad("/p%2z"));
    // Text that ends inside an escape is unfinished rather than wrong: ok stays true, done is
    // false, and the element read so far is stored without the whole path.
    add({.url = "/p%4", .done = false, .path = {"p"}});
    add(bad("a/b"));
    add(bad("/a b"));
    add(bad("/a=b"));
    add(bad("/a&b"));
    add(bad("/a\x80"));
    // Scheme names match case-sensitively, so this one counts as other and keeps its text. For
    // such schemes the name after "//" is stored as host and also as the first path element.
    add({.url = "HTTP://H/",
         .scheme = UrlParser::SCHEME_OTHER,
         .scheme_text = "HTTP",
         .domain = "H",
         .host = "H",
         .wholepath = "/",
         .path = {"H"},
         .bare_slash = true});
    // The port is kept modulo 65536: 99999 - 65536 = 34463. The host text keeps the digits as
    // written.
    add({.url = "http://h:99999/",
         .scheme = UrlParser::SCHEME_HTTP,
         .domain = "h",
         .host = "h:99999",
         .port = 34463,
         .wholepath = "/",
         .bare_slash = true});
    add(bad("http://h:/"));
    add(bad("http://a_b/"));
    add(bad("http://[::1]/"));
    add(bad("http://user@h/"));
    add(bad("http://h./"));
    add(bad("http:x"));
    // A known scheme that needs "//" is not reported until both slashes are read.
    add({.url = "http:", .done = false});
    add({.url = "http:/", .done = false});
    add({.url = "http://", .scheme = UrlParser::SCHEME_HTTP});
    add({.url = "https://a.b-c.d/x",
         .scheme = UrlParser::SCHEME_HTTPS,
         .domain = "a.b-c.d",
         .host = "a.b-c.d",
         .wholepath = "/x",
         .path = {"x"}});
    add({.url = "http://h", .scheme = UrlParser::SCHEME_HTTP, .domain = "h", .host = "h"});
    add({.url = "rtmp://h:1935?app=live",
         .scheme = UrlParser::SCHEME_RTMP,
         .domain = "h",
         .host = "h:1935",
         .port = 1935,
         .args = {{"app", "live"}}});
    add({.url = "file:///etc/x", .scheme = UrlParser::SCHEME_FILE, .wholepath = "/etc/x", .path = {"etc", "x"}});
    add({.url = "telnet://h/x", .scheme = UrlParser::SCHEME_TELNET, .wholepath = "//h/x", .path = {"h", "x"}});
    add({.url = "mailto:h", .scheme = UrlParser::SCHEME_MAILTO, .domain = "h", .host = "h"});
    add({.url = "foo:bar:5/x",
         .scheme = UrlParser::SCHEME_OTHER,
         .scheme_text = "foo",
         .domain = "bar",
         .host = "bar:5",
         .port = 5,
         .wholepath = "/x",
         .path = {"x"}});
    add({.url = "foo://bar/baz",
         .scheme = UrlParser::SCHEME_OTHER,
         .scheme_text = "foo",
         .domain = "bar",
         .host = "bar",
         .wholepath = "/baz",
         .path = {"bar", "baz"}});
    add({.url = "foo:/bar:7/baz",
         .scheme = UrlParser::SCHEME_OTHER,
         .scheme_text = "foo",
         .domain = "bar",
         .host = "bar:7",
         .port = 7,
         .wholepath = "/baz",
         .path = {"bar:7", "baz"}});
    // An underscore is not valid in a host. Under http that is an error, but an unknown scheme
    // falls back to treating the text as a path, with both slashes kept in wholepath.
    add({.url = "foo://a_b/c",
         .scheme = UrlParser::SCHEME_OTHER,
         .scheme_text = "foo",
         .wholepath = "//a_b/c",
         .path = {"a_b", "c"}});
    add({.url = "foo://b./c",
         .scheme = UrlParser::SCHEME_OTHER,
         .scheme_text = "foo",
         .wholepath = "//b./c",
         .path = {"b.", "c"}});
    add({.url = "foo://bar",
         .scheme = UrlParser::SCHEME_OTHER,
         .scheme_text = "foo",
         .domain = "bar",
         .host = "bar",
         .wholepath = "//bar",
         .path = {"bar"}});
    add({.url = "x1:", .scheme = UrlParser::SCHEME_OTHER, .scheme_text = "x1"});
    add({.url = "?a=1", .args = {{"a", "1"}}});
    // A query may not stop where a name is still expected or lacks its '='; "a=" below is complete
    // with an empty value.
    add({.url = "/x?", .done = false, .wholepath = "/x", .path = {"x"}});
    add({.url = "/x?a", .done = false, .wholepath = "/x", .path = {"x"}, .args = {{"a", ""}}});
    add({.url = "/x?a=1&", .done = false, .wholepath = "/x", .path = {"x"}, .args = {{"a", "1"}}});
    add({.url = "/x?a=", .wholepath = "/x", .path = {"x"}, .args = {{"a", ""}}});
    // Giving this failing row a path makes WholeText compare all its fields, not just the flags.
    Expected q = bad("/x?a=1?b");
    q.path = {"x"};
    q.wholepath = "/x";
    q.args = {{"a", "1"}};
    add(q);
    add({.url = "/x#", .done = false, .wholepath = "/x", .path = {"x"}});
    add({.url = "#a-b_9", .fragment = "a-b_9"});
    for (const char* f : {"#a.b", "#a/b", "#a%41", "#a#b"})
        add(bad(f));
    return v;
}

class Url : public testing::TestWithParam<Expected> {};

TEST_P(Url, WholeText) {
    const Expected& e = GetParam();
    const Result got = parse_whole(e.url);
    // Fields stored before an error are kept but not specified here, except where given.
    if (!e.ok) {
        EXPECT_FALSE(got.ok);
        EXPECT_FALSE(got.done);
        if (e.path.empty())
            return;
    }
    EXPECT_EQ(got, Result::of(e));
}

// Any split of the text into two or three pieces of one buffer gives the same result.
TEST_P(Url, PiecesGiveTheSameResult) {
    const std::string& url = GetParam().url;
    const Result whole = parse_whole(url);
    const char* b = url.data();
    const char* e = b + url.size();
    // Both bounds are inclusive, so empty pieces are covered too. A URL of length n gives
    // (n+1)(n+2)/2 splits, for example 3 for "/".
    for (size_t i = 0; i <= url.size(); ++i) {
        for (size_t j = i; j <= url.size(); ++j) {
            UrlParser u;
            u.parse(b, b + i, nullptr);
            u.parse(b + i, b + j, nullptr);
            // Needed even when the last piece is empty, since only this call announces the end of
            // the text.
            u.parse(b + j, e, e);
            ASSERT_EQ(Result::of(u), whole) << "split at " << i << "," << j;
        }
    }
}

// Test names carry the row's index, so inserting a row in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, Url, testing::ValuesIn(cases()));

TEST(UrlParser, HostIsStoredOnlyAtTheEndOfText) {
    const std::string url = "http://h";
    UrlParser u;
    u.parse(url.data(), url.data() + url.size(), nullptr);
    // Here done means that the text could end at this point, not that the end has been announced.
    EXPECT_TRUE(u.done());
    EXPECT_EQ(u.domain(), "");
    u.parse(url.data() + url.size(), url.data() + url.size(), url.data() + url.size());
    EXPECT_EQ(u.domain(), "h");
    EXPECT_EQ(u.host(), "h");
}

TEST(UrlParser, ErrorIgnoresLaterPieces) {
    const std::string url = "/a b/c";
    UrlParser u;
    // The first three characters include the offending space, so the error is already set when the
    // second piece arrives, and "b/c" adds nothing to the path.
    u.parse(url.data(), url.data() + 3, nullptr);
    EXPECT_FALSE(u.ok());
    u.parse(url.data() + 3, url.data() + url.size(), url.data() + url.size());
    EXPECT_FALSE(u.ok());
    EXPECT_EQ(u.pathsize(), 1u);
    EXPECT_EQ(u.path_element(0), "a");
    EXPECT_EQ(u.wholepath(), "");
}

}  // namespace
